/*
 * Builds the four-entry tray menu at construction, each entry emitting its own signal, but makes
 * the icon only when a tray host exists. Without a host at start, a timer looks every two seconds,
 * up to 60 times, and makes the icon once a host appears. Texts set before then are kept, the
 * labels on the menu's actions and the tooltip in tooltip_, so a late icon starts with the page's
 * text.
 */
#include "shell/tray.h"

#include <QGuiApplication>
#include <QIcon>

#include "settings.h"

namespace quillan {

namespace {
constexpr int kWatchIntervalMs = 2000;
constexpr int kWatchLooks = 60;  // two minutes: a panel that is not up by then is not coming
}  // namespace

// The tooltip starts as the program's name until the page sends one.
Tray::Tray(QObject* parent) : QObject(parent), tooltip_(QString::fromUtf8(settings::kAppName)) {
  show_ = menu_.addAction(QStringLiteral("Show window"));
  capture_ = menu_.addAction(QStringLiteral("Capture screen area"));
  paste_ = menu_.addAction(QStringLiteral("Paste image"));
  menu_.addSeparator();
  quit_ = menu_.addAction(QStringLiteral("Quit"));
  connect(show_, &QAction::triggered, this, &Tray::showRequested);
  connect(capture_, &QAction::triggered, this, &Tray::captureRequested);
  connect(paste_, &QAction::triggered, this, &Tray::pasteRequested);
  connect(quit_, &QAction::triggered, this, &Tray::quitRequested);
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    createIcon();
  } else {
    watch_.setInterval(kWatchIntervalMs);
    connect(&watch_, &QTimer::timeout, this, [this] {
      if (QSystemTrayIcon::isSystemTrayAvailable()) {
        watch_.stop();
        createIcon();
      } else if (++looks_ >= kWatchLooks) {
        watch_.stop();
      }
    });
    watch_.start();
  }
}

Tray::~Tray() {
  // icon_ is a QPointer, so it is null when no icon was ever made.
  if (icon_) icon_->hide();
}

void Tray::createIcon() {
  icon_ = new QSystemTrayIcon(QGuiApplication::windowIcon(), this);
  icon_->setContextMenu(&menu_);
  icon_->setToolTip(tooltip_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit showRequested();
  });
  icon_->show();
}

// A host that goes away later leaves icon_ set, so availability is checked again on each call.
bool Tray::shown() const { return icon_ && icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); }

void Tray::setTexts(const Json& texts) {
  auto text = [&texts](const char* key, QString& out) {
    auto it = texts.find(key);
    // An empty string counts as missing, so a blank text never clears a label.
    if (it == texts.end() || !it->is_string() || it->get<std::string>().empty()) return false;
    out = QString::fromStdString(it->get<std::string>());
    return true;
  };
  QString value;
  if (text("show", value)) show_->setText(value);
  if (text("capture", value)) capture_->setText(value);
  if (text("paste", value)) paste_->setText(value);
  if (text("quit", value)) quit_->setText(value);
  if (text("tooltip", value)) {
    tooltip_ = value;
    if (icon_) icon_->setToolTip(tooltip_);
  }
}

}  // namespace quillan
