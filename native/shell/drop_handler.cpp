/*
 * Decides whether a drag is a local file drop the window should take, and hands the taken paths to
 * background work. localDropPaths feeds isFileDrag, and isFileDropFromOutside adds the source
 * check on top; takeFileDrop then lists and grants on the bridge's pool and sends one event.
 */
#include "shell/drop_handler.h"

#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include "services/app/app_service.h"
#include "services/app/local_files.h"
#include "shell/bridge.h"

namespace quillan {

std::vector<std::string> localDropPaths(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    QString path = url.toLocalFile();
    if (path.isEmpty()) continue;
    paths.push_back(QDir::toNativeSeparators(QDir::cleanPath(path)).toStdString());
  }
  return paths;
}

bool isFileDrag(const QMimeData* data) {
  for (const std::string& path : localDropPaths(data)) {
    if (files::isPdfPath(path) || files::isSupportedImagePath(path)) return true;
    if (QFileInfo(QString::fromStdString(path)).isDir()) return true;
  }
  return false;
}

bool isFileDropFromOutside(const QObject* dragSource, const QMimeData* data) {
  // A null source is what marks a drag from another program; a drag with any source is refused,
  // even one carrying a PDF.
  return dragSource == nullptr && isFileDrag(data);
}

bool isFileDropFromOutside(const QDropEvent* event) {
  return event && isFileDropFromOutside(event->source(), event->mimeData());
}

void takeFileDrop(AppService& app, Bridge& bridge, std::vector<std::string> paths) {
  if (paths.empty()) return;
  // The app and the bridge are captured by reference, so both must outlive the queued task.
  bridge.runTask([&app, &bridge, paths = std::move(paths)] {
    try {
      Json dropped = app.takeDrop(paths);
      // The event is sent only when the PDF list or the image list has something in it.
      if (!dropped["pdf"].empty() || !dropped["images"].empty()) bridge.emitEvent(kFilesDroppedEvent, dropped);
    } catch (const std::exception&) {
      // A drop that cannot be read brings nothing.
    }
  });
}

}  // namespace quillan
