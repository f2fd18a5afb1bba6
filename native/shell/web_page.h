// The web view's page: it shows only the embedded page and opens no other window.
#pragma once

#include <QUrl>
#include <QWebEnginePage>

namespace quillan {

// Whether the web view may load `url`. The top frame never leaves the embedded page; a
// sub-frame may also be a blank document (libraries create them; it inherits the page's origin
// and policy), never a data: document or anything from elsewhere, which would run under an
// origin of its own. Links to the outside world go to the system browser through the page's
// own call instead.
bool allowNavigation(const QUrl& url, bool isMainFrame);

class GuardedPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  // No new windows: window.open, target=_blank and the like are refused.
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
};

}  // namespace quillan
