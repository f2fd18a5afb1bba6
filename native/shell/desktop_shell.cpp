#include "shell/desktop_shell.h"

#include <QApplication>
#include <QMetaObject>
#include <utility>

#include "services/app/app_service.h"
#include "services/window/window_service.h"
#include "shell/bridge.h"
#include "shell/main_window.h"
#include "shell/shell_service.h"

namespace quillan {

namespace {
// The capture shortcut's event: the page captures as if the shortcut had been pressed.
constexpr const char* kCaptureEvent = "capture:shortcut";
}  // namespace

DesktopShell::DesktopShell(MainWindow* window, AppService& app, Bridge& bridge, WindowService& windowService,
                           ShellService& shell, QObject* parent)
    : QObject(parent), window_(window), app_(app), bridge_(bridge), windowService_(windowService), shell_(shell) {
  batchTimer_.setSingleShot(true);
  connect(&batchTimer_, &QTimer::timeout, this, &DesktopShell::deliverBatch);
  shell_.trayShown = [this] { return tray_.shown(); };
  shell_.onTrayTexts = [this](const Json& texts) { tray_.setTexts(texts); };
  connect(&tray_, &Tray::showRequested, this, &DesktopShell::raiseWindow);
  connect(&tray_, &Tray::captureRequested, this, [this] { bridge_.emitEvent(kCaptureEvent, nullptr); });
  connect(&tray_, &Tray::pasteRequested, this, [this] {
    // The pasted image's text is shown in the window.
    raiseWindow();
    bridge_.emitEvent(kTrayPasteEvent, nullptr);
  });
  connect(&tray_, &Tray::quitRequested, this, [this] {
    // A hidden window comes back first, so that the close guard's question can be seen.
    quitting_ = true;
    raiseWindow();
    window_->close();
  });
  // The program ends when its window closes, not when its last visible window does: the window
  // may be in the tray while a capture's overlays come and go.
  QApplication::setQuitOnLastWindowClosed(false);
}

bool DesktopShell::receive(HandOver message) {
  std::lock_guard lock(accepting_);
  if (leaving_) return false;
  QMetaObject::invokeMethod(
      this,
      [this, message = std::move(message)] {
        if (message.showWindow) raiseWindow();
        takeFiles(message.files);
      },
      Qt::QueuedConnection);
  return true;
}

void DesktopShell::takeFiles(const std::vector<std::string>& files) {
  if (files.empty()) return;
  batch_.add(files, HandOverBatch::Clock::now());
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(batch_.dueAt() - HandOverBatch::Clock::now());
  batchTimer_.start(static_cast<int>(std::max<long long>(0, wait.count())));
}

void DesktopShell::deliverBatch() {
  if (batch_.empty()) return;
  if (!batch_.due(HandOverBatch::Clock::now())) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(batch_.dueAt() - HandOverBatch::Clock::now());
    batchTimer_.start(static_cast<int>(std::max<long long>(1, wait.count())));
    return;
  }
  std::vector<std::string> files = batch_.take();
  // Exactly a drop: the folders are listed on the bridge's threads and what they bring is granted.
  bridge_.runTask([&app = app_, &shell = shell_, files = std::move(files)] {
    try {
      shell.handOver(app.takeDrop(files));
    } catch (const std::exception&) {
      // Files that cannot be read bring nothing, as in a drop.
    }
  });
}

void DesktopShell::showAtStart(bool hidden) {
  // Without a tray icon there is no way back to a hidden window: it is shown whatever was asked.
  if (hidden && tray_.shown()) return;
  window_->show();
}

void DesktopShell::raiseWindow() {
  if (window_->isMinimized()) {
    window_->showNormal();
  } else {
    window_->show();
  }
  window_->raise();
  window_->activateWindow();
}

bool DesktopShell::closing() {
  const bool quitting = std::exchange(quitting_, false);
  if (!quitting && !windowService_.allowClose() && shell_.keepInTray() && tray_.shown()) {
    window_->hide();
    return false;
  }
  if (!windowService_.onWindowClosing()) return false;
  {
    std::lock_guard lock(accepting_);
    leaving_ = true;
  }
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  return true;
}

}  // namespace quillan
