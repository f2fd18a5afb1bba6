// The program's place on the desktop: what a start hands over (its own files, or a later start's
// over the local channel), raising the window, the tray, closing into the tray, starting hidden.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "shell/instance_channel.h"
#include "shell/tray.h"

namespace quillan {

class AppService;
class Bridge;
class MainWindow;
class ShellService;
class WindowService;

class DesktopShell : public QObject {
  Q_OBJECT
 public:
  DesktopShell(MainWindow* window, AppService& app, Bridge& bridge, WindowService& windowService,
               ShellService& shell, QObject* parent = nullptr);

  // A later start's message; any thread. True when it was taken: its files will reach the page.
  // False once the program is leaving (the later start then waits for the lock instead).
  bool receive(HandOver message);
  // Files this start was given; GUI thread.
  void takeFiles(const std::vector<std::string>& files);
  // Shows the window, unless told to start hidden and a tray icon is there to bring it back.
  void showAtStart(bool hidden);
  // The window's closing hook: hides into the tray when that is chosen, otherwise asks the close
  // guard; a close that goes ahead ends the program.
  bool closing();

 private:
  void raiseWindow();
  void deliverBatch();

  MainWindow* window_;
  AppService& app_;
  Bridge& bridge_;
  WindowService& windowService_;
  ShellService& shell_;
  Tray tray_;
  HandOverBatch batch_;
  QTimer batchTimer_;
  std::mutex accepting_;
  bool leaving_ = false;  // under accepting_
  bool quitting_ = false;
};

}  // namespace quillan
