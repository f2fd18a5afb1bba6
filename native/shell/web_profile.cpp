/*
 * Sets up the web engine side in two calls. createWebProfile picks the scene graph before the
 * engine starts, stores data under the roaming folder, serves the page on its own scheme and
 * injects the channel script. createPage then builds the page in that profile and binds the bridge
 * on a channel in the same main world the script runs in.
 */
#include "shell/web_profile.h"

#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "platform/platform.h"
#include "settings.h"
#include "shell/bridge.h"
#include "shell/scene_graph.h"
#include "shell/web_page.h"
#include "shell/scheme_handler.h"

namespace quillan {

QString webProfileName() {
  // The file the process runs from (/proc/self/exe, GetModuleFileName), never argv[0].
  const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  // An empty file name falls back to the program's name, so the profile is never unnamed.
  return name.isEmpty() ? QString::fromUtf8(settings::kAppName) : name;
}

QWebEngineProfile* createWebProfile(const QString& name) {
  // The first profile starts the engine, which composites the way the scene graph chosen by then
  // draws.
  chooseSceneGraph();
  auto* profile = new QWebEngineProfile(name);
  const std::string roaming = platform::roamingAppDataDir();
  // With no roaming folder, the engine's own storage and cache paths for the profile stay in use.
  if (!roaming.empty()) {
    const QString dir = QString::fromStdString(roaming) + "/" + name;
    profile->setPersistentStoragePath(dir);
    profile->setCachePath(dir + "/cache");
  }
  profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  // The handler is parented to the profile, so it lives as long as the profile does.
  auto* schemeHandler = new PageSchemeHandler(findPageRoot(":/page"), profile);
  profile->installUrlSchemeHandler(kPageScheme, schemeHandler);

  QFile channelJs(":/qtwebchannel/qwebchannel.js");
  channelJs.open(QIODevice::ReadOnly);
  QWebEngineScript channelScript;
  channelScript.setName("qwebchannel");
  channelScript.setSourceCode(QString::fromUtf8(channelJs.readAll()));
  channelScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
  channelScript.setWorldId(QWebEngineScript::MainWorld);
  // Only the top frame gets the channel script; sub-frames do not.
  channelScript.setRunsOnSubFrames(false);
  profile->scripts()->insert(channelScript);
  return profile;
}

GuardedPage* createPage(QWebEngineProfile* profile, Bridge* bridge) {
  auto* page = new GuardedPage(profile);
  page->setBackgroundColor(Qt::transparent);
  QWebEngineSettings* ws = page->settings();
  ws->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  ws->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  ws->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);

  // The channel is parented to the page and is deleted with it.
  auto* channel = new QWebChannel(page);
  channel->registerObject("bridge", bridge);
  // The channel must be in MainWorld, the world the injected script runs in, or the page's
  // qwebchannel.js would not see it.
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  // The user can't zoom the page: keep the factor at 1 whatever asks for a change.
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [page](bool) { page->setZoomFactor(1.0); });
  return page;
}

}  // namespace quillan
