#include "shell/scene_graph.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QtGlobal>

#if QT_CONFIG(opengl)
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#endif

namespace quillan {

bool isSoftwareGlRenderer(const QString& renderer) {
  // Mesa's llvmpipe and softpipe, and its classic swrast ("Software Rasterizer"); Windows' own
  // OpenGL 1.1 and the Direct3D fallback ANGLE may sit on; macOS's; SwiftShader under ANGLE.
  static const char* const kSoftware[] = {"llvmpipe", "softpipe", "software rasterizer", "gdi generic",
                                          "microsoft basic render driver", "apple software renderer", "swiftshader"};
  for (const char* marker : kSoftware) {
    if (renderer.contains(QLatin1String(marker), Qt::CaseInsensitive)) return true;
  }
  return false;
}

namespace {

// GL_RENDERER of the OpenGL the window would draw with, or empty when none can be had.
QString glRenderer() {
#if QT_CONFIG(opengl)
  QOffscreenSurface surface;
  surface.create();
  if (!surface.isValid()) return {};
  QOpenGLContext context;
  if (!context.create() || !context.makeCurrent(&surface)) return {};
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  QString renderer = name != nullptr ? QString::fromLatin1(name) : QString();
  context.doneCurrent();
  return renderer;
#else
  return {};
#endif
}

}  // namespace

void chooseSceneGraph() {
  static bool chosen = false;
  if (chosen) return;
  chosen = true;
  // A scene graph chosen by the user (or a test) stands.
  if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QMLSCENE_DEVICE") ||
      !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND")) {
    return;
  }
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
  if (!isSoftwareGlRenderer(glRenderer())) return;
  // Both Qt Quick and the engine read the scene graph's name from here when they start.
  qputenv("QT_QUICK_BACKEND", QByteArrayLiteral("software"));
}

}  // namespace quillan
