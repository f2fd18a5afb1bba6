#include "shell/web_page.h"

#include "shell/scheme_handler.h"

namespace quillan {

bool allowNavigation(const QUrl& url, bool isMainFrame) {
  if (url.scheme() == kPageScheme && url.host() == kPageHost && url.userInfo().isEmpty() && url.port() == -1) {
    return true;
  }
  if (isMainFrame) return false;
  return url.scheme() == "about" && (url.path() == "blank" || url.path() == "srcdoc");
}

bool GuardedPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  return allowNavigation(url, isMainFrame);
}

QWebEnginePage* GuardedPage::createWindow(WebWindowType) { return nullptr; }

void GuardedPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) {
  // The page sends what it wants kept to the native log service, which discards it; the
  // console is not echoed to the terminal.
}

}  // namespace quillan
