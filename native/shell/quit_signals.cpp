#include "shell/quit_signals.h"

#include <QObject>

#ifndef _WIN32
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

void closeOnTerminationSignals(QObject*, std::function<void()>) {}

#endif

}  // namespace quillan
