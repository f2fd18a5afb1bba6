#pragma once

#include <QMainWindow>
#include <QWebEngineView>
#include <QSize>
#include <QString>
#include <QUrl>
#include <functional>
#include <string>
#include <vector>

namespace quillan {

// The window's title for the page's title: the page's own while it has one (a run shows its
// progress there), else the application's name. An engine that has no title reports the
// address instead, which counts as none.
QString windowTitleFor(const QString& pageTitle, const QUrl& pageUrl);

// The window's minimum size: `wanted`, but never more than the screen's available area less the
// window frame, so the whole window always fits on the screen (a 1080-pixel screen at 150 %
// leaves 720 logical pixels).
QSize fittedMinimumSize(QSize wanted, QSize available, QSize frame);

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);

  // Asked before every close; false keeps the window open.
  void setClosingHook(std::function<bool()> hook) { closingHook_ = std::move(hook); }
  QWebEngineView* view() const { return view_; }
  // Centres the window on the primary screen's available area.
  void centerOnScreen();
  // Receives the local paths of files and folders dropped onto the window. Without a handler
  // drops are refused.
  void setFileDropHandler(std::function<void(std::vector<std::string>)> handler) {
    dropHandler_ = std::move(handler);
  }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void applyTheme();
  void fitToScreen();
  bool handleDrag(QEvent* event);

  QWebEngineView* view_ = nullptr;
  std::function<bool()> closingHook_;
  std::function<void(std::vector<std::string>)> dropHandler_;
  bool screenHooked_ = false;
  bool dragIsFiles_ = false;
};

}  // namespace quillan
