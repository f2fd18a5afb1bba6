// The local-file logic behind AppService, free of any UI so that it can be called directly.
// Paths are UTF-8 text. Failures throw NativeError with the text the page shows.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "shell/method_registry.h"

namespace quillan::files {

// ".jpg", ".jpeg", ".png", ".webp", ".bmp", ".heic", ".heif"; filled once, only read afterwards.
const std::set<std::string>& supportedImageExtensions();

// The extension of a path: scanning backwards from the last character, it starts at the first
// "." met and runs to the end; a "/" or "\" met first, or reaching the start, means none.
// "C:\a.b\file" has none; "archive.tar.gz" has ".gz".
std::string_view pathExtension(std::string_view path);

// The extension, lower-cased, is one of the supported image extensions.
bool isSupportedImagePath(std::string_view path);

// The extension is ".pdf" in any case.
bool isPdfPath(std::string_view path);

// The paths of `paths` that are supported images, in their order.
std::vector<std::string> keepSupportedImages(const std::vector<std::string>& paths);

enum class FolderScan { Pdf, Image };

// Direct entries of `folder` (no recursion), sorted by name in plain character-code order,
// keeping regular files that are PDFs (".pdf" in any case) or supported images, each joined to
// the folder with the system's separator. Sub-folders are skipped, and so are links (symbolic
// links, junctions, other reparse points), pipes and devices: they are neither listed nor
// followed.
std::vector<std::string> scanFolder(const std::string& folder, FolderScan kind);

// What a drop onto the window brings: PDFs and supported images, each list in the order the
// paths came, without repeats. A dropped file counts by its extension; a dropped folder brings
// its PDFs and its images as the folder pickers list them. Anything else (a missing path, an
// unreadable folder, a link, another kind of file) is left out.
struct DroppedFiles {
  std::vector<std::string> pdf;
  std::vector<std::string> images;
};
DroppedFiles classifyDropped(const std::vector<std::string>& paths);

// The folder joined with an entry name using the system's separator.
std::string joinPath(const std::string& folder, const std::string& name);

// Reads a whole file into `out`. Returns false with `missing` set when there is no such file
// (only when `missing` is given; otherwise that is an error too). Throws NativeError.
bool readWholeFile(const std::string& path, std::string& out, bool* missing);

// The largest file readLocalFile reads. Its bytes go to the page as Base64 text, which must
// stay well below the longest string the page's script engine holds (about 512 M characters).
inline constexpr std::uintmax_t kMaxReadFileBytes = 256ull << 20;

// Opens a regular file for reading without following a link at its last component. Throws
// NativeError: "open <path>: <cause>" when it is missing or cannot be opened, "read <path>: Is a
// directory" for a folder, "refusing to read <quoted path>: ..." for a link, pipe or device.
platform::ReadOnlyFile openForReading(const std::string& path);

// The rest of an open file (up to `maxBytes`; a larger file is refused, before reading when its
// size says so). Throws NativeError naming `path`.
std::string readOpenFile(platform::ReadOnlyFile& file, const std::string& path,
                         std::uintmax_t maxBytes = kMaxReadFileBytes);

// The whole file's bytes (openForReading, then readOpenFile).
std::string readLocalFile(const std::string& path);

// The permission bits of a saved output and of the folders made for it; the process's umask
// applies on top of them (the system applies it when the file or folder is created). Without a
// source to follow, 0644 and 0755.
struct OutputModes {
  unsigned file = 0644;
  unsigned folder = 0755;
};

// The modes for the outputs of a source with these permission bits: the source's read and write
// bits for a file (never execute), and for a folder the same with search added wherever reading
// is allowed. A 0600 source gives 0600 files in 0700 folders.
OutputModes outputModesFor(unsigned sourcePermissions);

// Writes `data` to a temporary file in the folder of `path`, forces it to the disk, then gives
// it `path`, or the first free "<stem> (<n>)<ext>" for n = 2, 3, ... when the name is taken,
// without ever replacing an existing file (mode 0644), and forces the folder's new entry to the
// disk too, so the output survives a power loss once this returns. The folder is opened once and
// every step happens relative to it. Where the file system can neither rename without replacing
// nor make hard links, the data is written straight into the exclusively created name instead.
// Returns the path written. A failure leaves neither a partial file nor the temporary one behind
// (unless removing it failed, which the error then says).
std::string saveFileUnique(const std::string& path, std::string_view data);

// saveFileUnique with the step that publishes the temporary file given (tests stand in for
// file systems they cannot mount).
using PublishStep = std::function<platform::MoveResult(const std::string& from, const std::string& to,
                                                       std::string* error)>;
// Called with the path wanted and the temporary file's path once the data is on the disk and
// before it gets a name; what it throws ends the save (the temporary file removed).
using TempWritten = std::function<void(const std::string& wanted, const std::string& temp)>;
std::string saveFileUniqueWith(const std::string& path, std::string_view data, const PublishStep& publish,
                               const TempWritten& tempWritten = {});
// saveFileUnique with tempWritten (see above) and the new file's permission bits.
std::string saveFileUnique(const std::string& path, std::string_view data, const TempWritten& tempWritten,
                           unsigned mode = OutputModes{}.file);

// saveFileUnique for the entry `name` (a plain name) of a held folder: the temporary file, the
// publishing and the folder's flush all happen relative to it. The path returned is the
// folder's path joined with the name it got.
std::string saveFileUniqueAt(const platform::FolderHandle& folder, const std::string& name, std::string_view data,
                             unsigned mode = OutputModes{}.file, const TempWritten& tempWritten = {});

// The file saveFileUnique published for `path` holding exactly `size` bytes with this SHA-256
// (64 lower-case hex digits): `path` itself or one of its numbered names. Empty when there is
// none, or when the folder cannot be read.
std::string findSavedCopy(const std::string& path, std::uint64_t size, const std::string& sha256);

// Removes what saveFileUnique left of an interrupted save of `path`: `temp`, only when it is a
// temporary file of its naming in the same folder. The system's text on failure.
std::string removeSaveLeftover(const std::string& path, const std::string& temp);

// Removes a file; the system's text on failure, empty when it is gone either way.
std::string removeFile(const std::string& path);

// The path made absolute against the working folder.
std::string absolutePath(const std::string& path);

}  // namespace quillan::files
