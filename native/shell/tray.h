// The tray icon, where the desktop has a tray: "Show window", "Capture screen area", "Paste image"
// and "Quit", and the program's state (idle, or a run's overall figure) in its tooltip. Its texts
// come from the page, in the page's language.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include "shell/method_registry.h"

namespace quillan {

class Tray : public QObject {
  Q_OBJECT
 public:
  explicit Tray(QObject* parent = nullptr);
  ~Tray() override;

  // Shown now: a tray host is there and the icon is in it.
  bool shown() const;
  // {"show", "capture", "paste", "quit", "tooltip"}: texts missing or not text keep theirs.
  void setTexts(const Json& texts);

 signals:
  void showRequested();
  void captureRequested();
  void pasteRequested();
  void quitRequested();

 private:
  void createIcon();

  QMenu menu_;
  QAction* show_ = nullptr;
  QAction* capture_ = nullptr;
  QAction* paste_ = nullptr;
  QAction* quit_ = nullptr;
  QString tooltip_;
  QPointer<QSystemTrayIcon> icon_;
  QTimer watch_;  // looks for a tray host that comes up after the program (a panel at log-in)
  int looks_ = 0;
};

}  // namespace quillan
