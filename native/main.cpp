// Start-up: one copy per user, the services, the window with the embedded page, the run.
#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QScreen>
#include <QSocketNotifier>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "api_service.h"
#include "app.h"
#include "auth.h"
#include "pdf_service.h"
#include "platform/platform.h"
#include "settings.h"
#include "shell/bridge.h"
#include "shell/log_service.h"
#include "shell/main_window.h"
#include "shell/method_registry.h"
#include "shell/scheme_handler.h"
#include "window_service.h"

namespace {

std::string lockFilePath() {
  std::string local = quillan::platform::localAppDataDir();
  if (local.empty()) return quillan::platform::tempDir() + "/app.lock";
  std::string dir = local + "/quillan";
  quillan::platform::makeDirs(dir, 0700);  // a failure is ignored: taking the lock decides
  return dir + "/app.lock";
}

void fatal(const std::string& message) {
  std::string stamp = QDateTime::currentDateTime().toString("yyyy/MM/dd HH:mm:ss").toStdString();
  std::fprintf(stderr, "%s %s\n", stamp.c_str(), message.c_str());
  std::fflush(stderr);
}

#ifndef _WIN32
int signalPipe[2] = {-1, -1};
void onSignal(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::intptr_t lock = quillan::platform::acquireFirstByteLock(lockFilePath());
  if (lock < 0) return 0;  // another copy runs: end quietly

  quillan::MethodRegistry registry;

  // The bridge is created after the application, but services need an event sink now.
  struct DeferredSink : quillan::EventSink {
    quillan::EventSink* target = nullptr;
    void emitEvent(const std::string& name, const quillan::Json& data) override {
      if (target) target->emitEvent(name, data);
    }
  } events;

  quillan::AuthService authService(events);
  quillan::AppService appService;
  quillan::WindowService windowService;
  quillan::PDFService pdfService;
  quillan::APIService apiService;
  quillan::registerAuthService(registry, authService);
  quillan::registerAppService(registry, appService);
  quillan::registerWindowService(registry, windowService);
  quillan::registerPDFService(registry, pdfService);
  quillan::registerAPIService(registry, apiService);
  quillan::registerLogService(registry);

  quillan::registerPageScheme();
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName(quillan::settings::kAppName);
  QApplication::setApplicationVersion(quillan::settings::kClientVersion);
  QApplication::setQuitOnLastWindowClosed(true);
  QApplication::setWindowIcon(QIcon(":/icons/app.png"));

  // Services start in registration order; only the PDF engine pool and the HTTP client do work.
  struct Starter {
    const char* name;
    std::function<void()> start;
  };
  for (const Starter& s : {Starter{"AuthService", [&] { authService.start(); }},
                           Starter{"AppService", [&] { appService.start(); }},
                           Starter{"WindowService", [&] { windowService.start(); }},
                           Starter{"PDFService", [&] { pdfService.start(); }},
                           Starter{"APIService", [&] { apiService.start(); }}}) {
    try {
      s.start();
    } catch (const std::exception& e) {
      fatal(std::string("error starting service '") + s.name + "': " + e.what());
      return 1;
    }
  }

  // Persistent web data lives in a folder named after the executable in the roaming folder.
  const QString exeName = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
  auto* profile = new QWebEngineProfile(exeName);
  std::string roaming = quillan::platform::roamingAppDataDir();
  if (!roaming.empty()) {
    const QString dir = QString::fromStdString(roaming) + "/" + exeName;
    profile->setPersistentStoragePath(dir);
    profile->setCachePath(dir + "/cache");
  }
  profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  auto* schemeHandler = new quillan::PageSchemeHandler(quillan::findPageRoot(":/page"), profile);
  profile->installUrlSchemeHandler(quillan::kPageScheme, schemeHandler);

  QFile channelJs(":/qtwebchannel/qwebchannel.js");
  channelJs.open(QIODevice::ReadOnly);
  QWebEngineScript channelScript;
  channelScript.setName("qwebchannel");
  channelScript.setSourceCode(QString::fromUtf8(channelJs.readAll()));
  channelScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
  channelScript.setWorldId(QWebEngineScript::MainWorld);
  channelScript.setRunsOnSubFrames(false);
  profile->scripts()->insert(channelScript);

  auto* window = new quillan::MainWindow();
  auto* page = new quillan::GuardedPage(profile);
  page->setBackgroundColor(Qt::transparent);
  QWebEngineSettings* ws = page->settings();
  ws->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  ws->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  ws->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);
  window->view()->setPage(page);

  auto* bridge = new quillan::Bridge(registry);
  events.target = bridge;
  auto* channel = new QWebChannel(page);
  channel->registerObject("bridge", bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  window->setWindowTitle(quillan::settings::kAppName);
  window->setWindowIcon(QIcon(":/icons/app.png"));
  window->setMinimumSize(1024, 768);
  window->resize(1280, 800);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect avail = screen->availableGeometry();
    window->move(avail.center() - QPoint(640, 400));
  }

  windowService.setEventSink(bridge);
  windowService.setCloseRequester([window] {
    QMetaObject::invokeMethod(window, [window] { window->close(); }, Qt::QueuedConnection);
  });
  window->setClosingHook([&windowService] { return windowService.onWindowClosing(); });

  // The user can't zoom the page: keep the factor at 1 whatever asks for a change.
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [page](bool) { page->setZoomFactor(1.0); });

#ifndef _WIN32
  // SIGTERM/SIGINT close the window the normal way, so the web view flushes what it keeps.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
    ::fcntl(signalPipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(signalPipe[1], F_SETFD, FD_CLOEXEC);
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&windowService, notifier] {
      char c;
      [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
      notifier->setEnabled(false);
      windowService.ForceClose();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }
#endif

  window->show();
  page->load(QUrl(QString("%1://%2/").arg(quillan::kPageScheme, quillan::kPageHost)));

  int rc = app.exec();

  // Tear down in dependency order so the profile writes its data out before the process ends.
  events.target = nullptr;
  const bool callsDone = bridge->drain(2000);
  delete window;
  delete page;
  delete profile;
  quillan::platform::releaseLock(lock);
  const int status = rc == 0 ? 0 : 1;
  if (!callsDone) {
    // A call still runs (a sign-in waiting for the browser, a slow request): the services it
    // uses must not be destroyed under it, so the process ends here without unwinding them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  delete bridge;
  return status;
}
