// Files and folders dropped onto the main window. The window takes the drop itself, before the
// web view could (which would navigate to a dropped file or hand it to page script), and the
// page gets the PDFs and images it brought as one "files:dropped" event.
#pragma once

#include <string>
#include <vector>

class QMimeData;

namespace quillan {

class AppService;
class Bridge;

inline constexpr const char* kFilesDroppedEvent = "files:dropped";

// The local paths a drag carries, in its order; web addresses and text bring none.
std::vector<std::string> localDropPaths(const QMimeData* data);

// A drag worth accepting: at least one of its local paths is a folder, a PDF or a supported image.
bool isFileDrag(const QMimeData* data);

// Lists the dropped folders, grants what the drop brought and sends {"pdf": [...], "images":
// [...]} to the page when that is not empty. The listing runs on the bridge's threads (a folder may
// be large or on a slow drive, and quitting waits for them as for calls); the event is sent when it is done.
void takeFileDrop(AppService& app, Bridge& bridge, std::vector<std::string> paths);

}  // namespace quillan
