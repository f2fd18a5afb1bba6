#pragma once

#include <QMainWindow>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

namespace quillan {

// A page that stays on the embedded origin: other navigations and new windows are refused
// (links to the outside world go to the system browser through the page's own call).
class GuardedPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
};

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
