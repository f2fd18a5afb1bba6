#include "shell/bridge.h"

#include <QMetaObject>
#include <QPointer>
#include <cmath>
#include <exception>

namespace quillan {

Bridge::Bridge(const MethodRegistry& registry, QObject* parent) : QObject(parent), registry_(registry) {
  // Each call gets a thread of its own so slow calls (a sign-in waiting for the browser, a
  // render waiting for the engine) never hold up others. The pool only reuses idle threads.
  pool_.setMaxThreadCount(256);
  pool_.setExpiryTimeout(30000);
}

Bridge::~Bridge() { pool_.waitForDone(2000); }

void Bridge::call(double seq, double methodId, const QString& argsJson) {
  if (!(methodId >= 0 && methodId <= 4294967295.0) || std::floor(methodId) != methodId) {
    finish(seq, false, "unknown method id");
    return;
  }
  auto id = static_cast<std::uint32_t>(methodId);
  const NativeMethod* method = registry_.find(id);
  if (!method) {
    finish(seq, false, "unknown method id " + std::to_string(id));
    return;
  }
  std::string args = argsJson.toStdString();
  auto run = [this, seq, id, args]() {
    try {
      Json result = registry_.invoke(id, args);
      finish(seq, true, result.dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const std::exception& e) {
      finish(seq, false, e.what());
    } catch (...) {
      finish(seq, false, "native call failed");
    }
  };
  if (method->thread == CallThread::Gui) {
    // Dialogs must run on the GUI thread; queue so the page's call returns first.
    QMetaObject::invokeMethod(this, run, Qt::QueuedConnection);
  } else {
    pool_.start(run);
  }
}

void Bridge::finish(double seq, bool ok, const std::string& payload) {
  QString text = QString::fromStdString(payload);
  QPointer<Bridge> self(this);
  QMetaObject::invokeMethod(
      this, [self, seq, ok, text]() {
        if (self) emit self->reply(seq, ok, text);
      },
      Qt::QueuedConnection);
}

void Bridge::emitEvent(const std::string& name, const Json& data) {
  QString n = QString::fromStdString(name);
  QString d = QString::fromStdString(data.dump(-1, ' ', false, Json::error_handler_t::replace));
  QPointer<Bridge> self(this);
  QMetaObject::invokeMethod(
      this, [self, n, d]() {
        if (self) emit self->event(n, d);
      },
      Qt::QueuedConnection);
}

}  // namespace quillan
