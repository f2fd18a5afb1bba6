// What the PDF engine sees on this platform: the system's fonts, read-only, and nothing else of
// the host. The document itself is handed to each engine from host memory (source_document), so
// no drive, folder or profile file is reachable from inside the engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mounts.h"

namespace quillan {

// The font folder where PDFium looks for fonts a PDF does not embed: the Windows font folder on
// Windows, the system font folder elsewhere.
std::vector<pdf::Mount> platformEngineMounts();

// Host folders the engine never sees even inside a mount (the kernel's pseudo file systems, should
// a font folder link into them).
std::vector<std::string> platformHiddenFolders();

// The mounts and hidden folders above with their host folders resolved, built once for every
// engine of the process.
std::shared_ptr<const pdf::MountTable> platformMountTable();

}  // namespace quillan
