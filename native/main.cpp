// Start-up: one copy per user, the services, the window with the embedded page, the run.
#include <QApplication>
#include <QDateTime>
#include <QWebEngineProfile>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/instance_lock.h"
#include "platform/platform.h"
#include "services/api/api_service.h"
#include "services/app/app_service.h"
#include "services/auth/auth_service.h"
#include "services/desktop/desktop_service.h"
#include "services/image/image_service.h"
#include "services/pdf/pdf_service.h"
#include "services/window/window_service.h"
#include "settings.h"
#include "services/app/autostart.h"
#include "shell/bridge.h"
#include "shell/desktop_shell.h"
#include "shell/instance_channel.h"
#include "shell/drop_handler.h"
#include "shell/log_service.h"
#include "shell/main_window.h"
#include "shell/method_registry.h"
#include "shell/quit_signals.h"
#include "shell/scheme_handler.h"
#include "shell/shell_service.h"
#include "shell/web_page.h"
#include "shell/web_profile.h"

namespace {

void fatal(const std::string& message) {
  std::string stamp = QDateTime::currentDateTime().toString("yyyy/MM/dd HH:mm:ss").toStdString();
  std::fprintf(stderr, "%s %s\n", stamp.c_str(), message.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Files to open (the file manager's "Open with", or the desktop entry's %F) and --hidden.
  const quillan::StartArguments start = quillan::startArguments(argc, argv);
  for (const std::string& option : start.unknownOptions) fatal("unknown option ignored: " + option);
  // One copy per user: a later start hands its files to the running copy and ends (status 0).
  std::string channelError;
  const std::string channel = quillan::platform::localChannelAddress(quillan::autostart::kAppId, &channelError);
  if (channel.empty()) fatal("no channel to other copies of the program: " + channelError);
  // A lock that cannot be taken at all is not another copy running: without it this copy could
  // run beside another, so it does not start.
  std::string lockError;
  const std::string lockPath = quillan::instanceLockPath(quillan::platform::localAppDataDir(), &lockError);
  if (lockPath.empty()) {
    fatal("cannot start: no place for the single-instance lock: " + lockError);
    return 1;
  }
  const quillan::InstanceDecision instance = quillan::takeLockOrHandOver(
      [&lockPath, &lockError] { return quillan::platform::acquireFirstByteLock(lockPath, &lockError); }, channel,
      quillan::HandOver{start.files, !start.hidden}, std::chrono::seconds(10));
  if (instance.delivered) return 0;
  if (instance.lock == quillan::platform::kLockFailed) {
    fatal("cannot start: the single-instance lock cannot be taken: " + lockError);
    return 1;
  }
  if (instance.lock < 0) {
    fatal("another copy of the program is running but did not take over" +
          std::string(start.files.empty() ? "" : " the files") + ": " + instance.error);
    return 1;
  }
  const std::intptr_t lock = instance.lock;
  // Listening starts at once, so a later start during this one's start-up is answered; what it
  // brings waits for the window.
  quillan::HandOverInbox inbox;
  quillan::InstanceServer server;
  if (!channel.empty()) {
    std::string error;
    if (!server.start(channel, [&inbox](quillan::HandOver m) { return inbox.receive(std::move(m)); }, &error)) {
      fatal("later starts cannot reach this one: " + error);
    }
  }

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
  // Images are read with the page's own file-read rule: only files the user handed over.
  quillan::ImageService imageService([&appService](const std::string& path) { return appService.readLocalFile(path); });
  // The outputs "Open" may open are kept in the same grant store as the rest.
  quillan::DesktopService desktopService(quillan::prepareUploadBytes, &appService.access().store());
  quillan::registerAuthService(registry, authService);
  quillan::registerAppService(registry, appService);
  quillan::registerWindowService(registry, windowService);
  quillan::registerPDFService(registry, pdfService);
  // The PDF service opens a file only as the grant the page holds for it recorded it.
  pdfService.setSourceGate([&appService](const std::string& path) { return appService.access().checkOpenPdf(path); });
  quillan::registerAPIService(registry, apiService);
  quillan::registerImageService(registry, imageService);
  quillan::registerDesktopService(registry, desktopService);
  quillan::registerLogService(registry);
  quillan::ShellService shellService;
  quillan::registerShellService(registry, shellService);

  quillan::registerPageScheme();
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The program's own arguments are files and --hidden, read above. Qt and the web engine read
  // switches from the command line (platform plug-ins, engine features, remote debugging), so they
  // get a fixed list instead and nothing typed after the program's name can switch anything on.
  static char programName[] = "quillan-desktop";
  static char* fixedArgv[] = {programName, nullptr};
  static int fixedArgc = 1;
  QApplication app(fixedArgc, fixedArgv);
  QApplication::setApplicationName(quillan::settings::kAppName);
  QGuiApplication::setDesktopFileName("app.quillan.Desktop");  // the installed desktop entry's id
  QApplication::setApplicationVersion(quillan::settings::kClientVersion);
  // The program ends when its window closes (DesktopShell), not when its last visible window does:
  // the window may wait in the tray while a capture's overlays come and go.
  QApplication::setQuitOnLastWindowClosed(false);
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

  auto* profile = quillan::createWebProfile(quillan::webProfileName());
  // Grants of PDFs opened for processing live beside the profile that keeps their paused jobs.
  if (!profile->isOffTheRecord()) {
    appService.useGrantFile((profile->persistentStoragePath() + "/file-grants.json").toStdString());
  }
  auto* bridge = new quillan::Bridge(registry);
  events.target = bridge;
  auto* page = quillan::createPage(profile, bridge);
  auto* window = new quillan::MainWindow();
  window->view()->setPage(page);
  window->centerOnScreen();
  window->setFileDropHandler([&appService, bridge](std::vector<std::string> paths) {
    quillan::takeFileDrop(appService, *bridge, std::move(paths));
  });

  windowService.setEventSink(bridge);
  desktopService.setEventSink(bridge);
  desktopService.setMainWindow(window);
  windowService.setCloseRequester([window] {
    QMetaObject::invokeMethod(window, [window] { window->close(); }, Qt::QueuedConnection);
  });
  shellService.setEventSink(bridge);
  auto* desktopShell = new quillan::DesktopShell(window, appService, *bridge, windowService, shellService);
  window->setClosingHook([desktopShell] { return desktopShell->closing(); });
  inbox.attach([desktopShell](quillan::HandOver m) { return desktopShell->receive(std::move(m)); });
  desktopShell->takeFiles(start.files);
  quillan::closeOnTerminationSignals(&app, [&windowService] { windowService.ForceClose(); });

  desktopShell->showAtStart(start.hidden);
  page->load(QUrl(QString("%1://%2/").arg(quillan::kPageScheme, quillan::kPageHost)));

  int rc = app.exec();
  server.stop();

  // Tear down in dependency order so the profile writes its data out before the process ends.
  events.target = nullptr;
  const bool callsDone = bridge->drain(2000);
  delete desktopShell;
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
