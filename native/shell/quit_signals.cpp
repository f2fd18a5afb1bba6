#include "shell/quit_signals.h"

#include <QObject>

#ifdef _WIN32
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quillan {

#ifndef _WIN32
namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

void closeOnTerminationSignals(QObject* owner, std::function<void()> close) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  ::fcntl(signalPipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(signalPipe[1], F_SETFD, FD_CLOEXEC);
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [notifier, close = std::move(close)] {
    char c;
    [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
    notifier->setEnabled(false);
    close();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

#else

namespace {

// Windows asks every top-level window whether the session may end (WM_QUERYENDSESSION), then
// tells them whether it does (WM_ENDSESSION); once that is answered the process can be ended at
// any moment. So the close happens at the question, through the same path as the user closing
// the window, and the answer is whether the window actually closed.
class SessionEndFilter : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override {
    if (eventType != "windows_generic_MSG" && eventType != "windows_dispatcher_MSG") return false;
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_QUERYENDSESSION) {
      *result = closeWindows() ? TRUE : FALSE;
      return true;
    }
    if (msg->message == WM_ENDSESSION) {
      if (msg->wParam == FALSE) {
        answered_ = false;  // the session goes on; a later end asks again
      } else if (closed_) {
        // The session ends: give the close the question started a moment to finish before
        // answering (the application's quit ends this wait as well).
        QEventLoop wait;
        QTimer::singleShot(3000, &wait, &QEventLoop::quit);
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, &wait, &QEventLoop::quit);
        if (!QCoreApplication::closingDown()) wait.exec();
      }
      *result = 0;
      return true;
    }
    return false;
  }

 private:
  // Closes the visible top-level windows as a user would; true when all of them closed. The
  // question comes once per window: the first answer stands until the session ends or goes on.
  bool closeWindows() {
    if (answered_) return closed_;
    answered_ = true;
    closed_ = true;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
      if (window->isVisible() && !window->close()) closed_ = false;
    }
    return closed_;
  }

  bool answered_ = false;
  bool closed_ = false;
};

}  // namespace

void closeOnTerminationSignals(QObject* owner, std::function<void()>) {
  static SessionEndFilter filter;
  QCoreApplication::instance()->installNativeEventFilter(&filter);
  QObject::connect(owner, &QObject::destroyed, [] {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(&filter);
  });
}

#endif

}  // namespace quillan
