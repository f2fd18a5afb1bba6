// The file manager hand-off over D-Bus, checked against a stand-in file manager on a private
// session bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "services/app/desktop.h"
#include "services/app/local_files.h"

namespace {

// Exported on a bus under the FileManager1 interface name. ShowItems records its arguments and
// counts calls, so the test can check that exactly one request with the right URI arrived.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  QStringList shown;
  QString startupId;
  std::atomic<int> calls{0};

 public slots:
  void ShowItems(const QStringList& uris, const QString& id) {
    shown = uris;
    startupId = id;
    ++calls;
  }
};

// A private session bus for this test process.
class PrivateBus {
 public:
  // Starts a dbus-daemon child that prints its address into the pipe. A single read takes that
  // address and trailing line breaks are removed. If the pipe or the read fails, address_ stays
  // empty, which the test asserts against.
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // In the child, stdout becomes the pipe's write end and stderr is silenced; if exec fails, the
    // child exits with status 127.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::freopen("/dev/null", "w", stderr);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    if (n > 0) {
      address_.assign(buf, static_cast<std::size_t>(n));
      while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    }
  }
  // Stops and reaps the daemon only when the fork succeeded.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

TEST(RevealInFileManager, AsksTheDesktopFileManagerToShowTheFile) {
  // The check uses a fixed path, while the child finds dbus-daemon through PATH.
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  // The session bus variable points at the private bus so that revealInFileManager connects there.
  // The old value is saved to be restored at the end.
  const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = previous ? previous : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  int argc = 1;
  char name[] = "app_service_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  // A named connection of its own owns the well-known FileManager1 name and serves the fake
  // object's slots.
  QDBusConnection fm = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "fake-file-manager");
  ASSERT_TRUE(fm.isConnected());
  FakeFileManager fake;
  ASSERT_TRUE(fm.registerObject("/org/freedesktop/FileManager1", &fake, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(fm.registerService("org.freedesktop.FileManager1"));

  // The space and the "#" in the name must be percent-encoded in the file URI, as the expectations
  // below check.
  std::string path = quillan::files::absolutePath("some dir/report #1.pdf");
  std::atomic<bool> done{false};
  std::string error;
  // The reveal call waits for a reply that only this thread's event loop can produce. It therefore
  // runs on another thread while this one processes events, for at most ten seconds.
  std::thread caller([&] {
    try {
      quillan::desktop::revealInFileManager(path);
    } catch (const std::exception& e) {
      error = e.what();
    }
    done = true;
  });
  QElapsedTimer timer;
  timer.start();
  while (!done && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  caller.join();

  EXPECT_EQ(error, "");
  ASSERT_EQ(fake.calls.load(), 1);
  ASSERT_EQ(fake.shown.size(), 1);
  EXPECT_EQ(fake.shown.front().toStdString().rfind("file:///", 0), 0u);
  EXPECT_NE(fake.shown.front().indexOf("some%20dir/report%20%231.pdf"), -1) << fake.shown.front().toStdString();
  EXPECT_EQ(fake.startupId, "");
  QDBusConnection::disconnectFromBus("fake-file-manager");
  if (previous) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace

#include "desktop_test.moc"
