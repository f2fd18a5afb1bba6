// What the PDF engine sees on this platform: its mounts, the folders it never sees, and the
// engine path of a local path given to OpenPDF.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mounts.h"

namespace quillan {

// What the engine may read: on Windows the drives present when this is first asked (drives that
// are disconnected or hold no medium are left out) and the fonts folder; elsewhere the real root
// and the system font folder.
std::vector<pdf::Mount> platformEngineMounts();

// Host folders the engine never sees even inside a mount (the kernel's pseudo file systems).
std::vector<std::string> platformHiddenFolders();

// The mounts and hidden folders above with their host folders resolved, built once for every
// engine of the process.
std::shared_ptr<const pdf::MountTable> platformMountTable();

// The engine path for a local path given to OpenPDF: Windows paths are translated as above;
// elsewhere the root is mounted as is and the path is used unchanged.
std::string platformEnginePath(std::string_view localPath);

}  // namespace quillan
