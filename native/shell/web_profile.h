// The web view's side of the shell: the persistent profile that serves the embedded page, and
// the page with its settings and the channel that carries the bridge.
#pragma once

#include <QString>

class QWebEngineProfile;

namespace quillan {

class Bridge;
class GuardedPage;

// The profile's name and folder: the executable's own file name (extension included), however
// the program was started (a shortcut, a link, another working folder), so the stored session,
// language and fields are always found again. Needs the application object.
QString webProfileName();

// A named profile whose data (local storage, cookies, caches) persists in the folder of that
// name in the per-user roaming application-data folder, and which serves the embedded page on
// its own scheme. The web channel's script is injected into the page's main world.
QWebEngineProfile* createWebProfile(const QString& name);

// The page in `profile` with its settings, the bridge object on its web channel, and the zoom
// kept at 1.
GuardedPage* createPage(QWebEngineProfile* profile, Bridge* bridge);

}  // namespace quillan
