// Files and folders dropped onto the main window. The window takes the drop itself, before the
// web view could (which would navigate to a dropped file or hand it to page script), and the
// page gets the PDFs and images it brought as one "files:dropped" event.
#pragma once

#include <string>
#include <vector>

class QDropEvent;
class QMimeData;
class QObject;

namespace quillan {

class AppService;
class Bridge;

inline constexpr const char* kFilesDroppedEvent = "files:dropped";

// The local paths a drag carries, in its order; web addresses and text bring none.
std::vector<std::string> localDropPaths(const QMimeData* data);

// A drag worth accepting: at least one of its local paths is a folder, a PDF or a supported image.
bool isFileDrag(const QMimeData* data);

// A drop the window takes: a file drag (above) that began outside this program, in the file
// manager or another program. A drag that began inside it is refused whatever it carries: the
// page can start one with any file:// address it likes, and dropping it would hand the page
// that file or folder. Qt names the source object of a drag that began in this process (the web
// view's, for the page's drags) and none for drags from elsewhere.
bool isFileDropFromOutside(const QObject* dragSource, const QMimeData* data);
bool isFileDropFromOutside(const QDropEvent* event);

// Lists the dropped folders, grants what the drop brought and sends {"pdf": [...], "images":
// [...]} to the page when that is not empty. The listing runs on the bridge's threads (a folder may
// be large or on a slow drive, and quitting waits for them as for calls); the event is sent when it is done.
void takeFileDrop(AppService& app, Bridge& bridge, std::vector<std::string> paths);

}  // namespace quillan
