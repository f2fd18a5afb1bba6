// A message from the system's notification area, for news that arrives while the program's
// window may be behind others (a capture's text copied to the clipboard).
#pragma once

#include <QString>

namespace quillan::desktop {

// Shows a system notification: the freedesktop notification service over D-Bus where one
// runs, else a tray balloon where the system has a tray. False when neither is there (the page
// then says it in its own window). Call on the GUI thread.
bool showSystemNotification(const QString& title, const QString& body);

}  // namespace quillan::desktop
