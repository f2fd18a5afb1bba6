// Where the PDF engine finds files: the drives it mounts and how a local path becomes an engine
// path. The Windows rules are pure functions so they are built and tested on every platform.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mounts.h"

namespace quillan {

// Go-style volume name of a Windows path: "C:" for a drive-letter path, "\\server\share" for a UNC
// path, "" for anything else (relative or rooted without a drive).
std::string windowsVolumeName(std::string_view path);

// The engine path of a Windows path. C:\Scans\Report.pdf becomes /c/Scans/Report.pdf; any other
// path (UNC, relative) only has its backslashes turned into slashes, and lies outside the mounts.
std::string windowsToEnginePath(std::string_view path);

// One mount per drive letter A to Z whose root ("C:\") is a directory: "C:\" at "/c".
std::vector<pdf::Mount> windowsDriveMounts(const std::function<bool(const std::string& root)>& isDirectory);

// The system font folder, mounted read-only where PDFium looks for fonts on a Unix-like system.
// Without it, text in fonts the PDF does not embed (CJK in particular) renders blank.
pdf::Mount windowsFontMount(std::string_view windowsFolder);

// ---- this platform -------------------------------------------------------------------------------

// What the engine may read: on Windows the drives present now and the fonts folder; elsewhere the
// real root and the system font folder.
std::vector<pdf::Mount> platformEngineMounts();

// Host folders the engine never sees even inside a mount (the kernel's pseudo file systems).
std::vector<std::string> platformHiddenFolders();

// The engine path for a local path given to OpenPDF: Windows paths are translated as above;
// elsewhere the root is mounted as is and the path is used unchanged.
std::string platformEnginePath(std::string_view localPath);

}  // namespace quillan
