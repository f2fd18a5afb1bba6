// The one object the page sees through the Qt web channel. The page calls
// call(seq, methodId, argsJson); the answer comes back as reply(seq, ok, payload), where
// payload is the JSON result or the error text. Native events arrive as event(name, dataJson).
#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <functional>

#include "shell/method_registry.h"

namespace quillan {

class Bridge : public QObject, public EventSink {
  Q_OBJECT
 public:
  explicit Bridge(const MethodRegistry& registry, QObject* parent = nullptr);
  ~Bridge() override;

  void emitEvent(const std::string& name, const Json& data) override;

  // Runs native work the page did not ask for (a drop being listed) on the calls' threads, so
  // that quitting waits for it like for a call.
  void runTask(std::function<void()> task) { pool_.start(std::move(task)); }

  // Waits up to timeoutMs for calls still running; false if some are still going.
  bool drain(int timeoutMs) { return pool_.waitForDone(timeoutMs); }

 public slots:
  void call(double seq, double methodId, const QString& argsJson);

 signals:
  void reply(double seq, bool ok, const QString& payload);
  void event(const QString& name, const QString& dataJson);

 private:
  void finish(double seq, bool ok, const std::string& payload);

  const MethodRegistry& registry_;
  QThreadPool pool_;
};

}  // namespace quillan
