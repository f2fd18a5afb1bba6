#pragma once

#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace quillan {

inline constexpr const char* kPageScheme = "quillan";
inline constexpr const char* kPageHost = "app";

// Registers the page's scheme; must run before the QApplication exists.
void registerPageScheme();

// Answers the web view's requests from the page files compiled into the executable.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  explicit PageSchemeHandler(QString root, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  QString root_;  // resource folder holding index.html
};

// Finds the resource folder that holds index.html below `base` (breadth first).
QString findPageRoot(const QString& base);

}  // namespace quillan
