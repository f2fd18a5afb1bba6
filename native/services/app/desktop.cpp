/*
 * Hands addresses and paths to the desktop. openUrl opens an address only if checkBrowserUrl
 * accepts it and Qt's own parse agrees on the scheme. revealInFileManager uses explorer on
 * Windows; elsewhere it asks a file manager over the session D-Bus to select the item, and falls
 * back to opening the containing folder. Calls into Qt's desktop services go through onGuiThread,
 * so worker threads can use these functions too.
 */
#include "services/app/desktop.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>

#ifndef _WIN32
#include <QDBusConnection>
#include <QDBusMessage>
#endif

#include "common/text.h"
#include "services/app/browser_url.h"
#include "platform/platform.h"
#include "shell/method_registry.h"

namespace quillan::desktop {

void onGuiThread(const std::function<void()>& fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    fn();
    return;
  }
  // A blocking queued call makes the caller wait until fn has run on the GUI thread. That keeps
  // fn's by-reference captures valid. Calling it from the GUI thread itself would deadlock, which
  // is why that case runs directly above.
  QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
}

namespace {

bool openWithSystem(const QUrl& url) {
  bool ok = false;
  // `ok` can be captured by reference because onGuiThread does not return before the lambda has
  // run.
  onGuiThread([&] { ok = QDesktopServices::openUrl(url); });
  return ok;
}

}  // namespace

void openUrl(const std::string& url) {
  checkBrowserUrl(url);
  // TolerantMode lets Qt repair minor mistakes in the address. The scheme check below runs on Qt's
  // result, since that is what gets opened.
  QUrl parsed(QString::fromStdString(url), QUrl::TolerantMode);
  QString scheme = parsed.scheme().toLower();
  // Qt's own reading of the address must agree that it is a web or mail address.
  if (!parsed.isValid() || (scheme != "http" && scheme != "https" && scheme != "mailto")) {
    throw NativeError("refusing to open " + quoteText(url) + ": only http, https and mailto addresses can be opened");
  }
  if (!openWithSystem(parsed)) {
    throw NativeError("failed to open " + quoteText(url) + ": the system has no program for this address");
  }
}

void revealInFileManager(const std::string& absPath) {
#ifdef _WIN32
  std::string error;
  if (!platform::revealWithExplorer(absPath, &error)) {
    throw NativeError("failed to start explorer: " + error);
  }
#else
  QString path = QString::fromStdString(absPath);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    // ShowItems takes a list of file URLs and a startup id; the id is left empty.
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // This waits at most 5000 ms. An error reply, a timeout or no such service all fall through to
    // opening the folder.
    QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ReplyMessage) return;
  }
  // No file manager speaks the interface: open the containing folder instead.
  QString folder = QFileInfo(path).absolutePath();
  if (!openWithSystem(QUrl::fromLocalFile(folder))) {
    throw NativeError("failed to open the file manager for " + quoteText(absPath));
  }
#endif
}

}  // namespace quillan::desktop
