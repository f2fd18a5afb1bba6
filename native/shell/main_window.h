#pragma once

#include <QMainWindow>
#include <QWebEngineView>
#include <functional>

namespace quillan {

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);

  // Asked before every close; false keeps the window open.
  void setClosingHook(std::function<bool()> hook) { closingHook_ = std::move(hook); }
  QWebEngineView* view() const { return view_; }
  // Centres the window on the primary screen's available area.
  void centerOnScreen();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void applyTheme();

  QWebEngineView* view_ = nullptr;
  std::function<bool()> closingHook_;
};

}  // namespace quillan
