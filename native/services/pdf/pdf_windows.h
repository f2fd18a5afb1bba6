// The Windows rules for where the PDF engine finds files: drive mounts and how a Windows path
// becomes an engine path. Pure functions, so they are built and tested on every platform.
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

}  // namespace quillan
