/*
 * Shows a system notification by the first route that works: on non-Windows builds a Notify call
 * to the freedesktop notification service on the session bus, else a balloon from a temporary tray
 * icon.
 */
#include "services/desktop/notify.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariantMap>

#ifndef _WIN32
#include <QDBusConnection>
#include <QDBusMessage>
#endif

namespace quillan::desktop {

namespace {

#ifndef _WIN32
bool freedesktopNotify(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  // Notify's arguments in order: application name, no notification to replace, no icon, summary,
  // body, no actions, no hints, and -1 for the server's default timeout.
  call << QCoreApplication::applicationName() << uint(0) << QString() << title << body << QStringList()
       << QVariantMap() << int(-1);
  // Blocks the GUI thread for at most three seconds; an error or timeout counts as no
  // notification, so the tray is tried.
  QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
  return reply.type() == QDBusMessage::ReplyMessage;
}
#endif

bool trayNotify(const QString& title, const QString& body) {
  if (!QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages()) return false;
  // A balloon needs an icon in the tray; it is shown for the message only.
  auto* tray = new QSystemTrayIcon(QGuiApplication::windowIcon(), QCoreApplication::instance());
  tray->show();
  tray->showMessage(title, body, QSystemTrayIcon::Information, 5000);
  // Hidden and deleted three seconds after the five-second message; its parent, the application,
  // frees it if the timer never fires.
  QTimer::singleShot(8000, tray, [tray] {
    tray->hide();
    tray->deleteLater();
  });
  return true;
}

}  // namespace

bool showSystemNotification(const QString& title, const QString& body) {
#ifndef _WIN32
  if (freedesktopNotify(title, body)) return true;
#endif
  return trayNotify(title, body);
}

}  // namespace quillan::desktop
