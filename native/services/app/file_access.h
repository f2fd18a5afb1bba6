// Which local files the page may have read, saved next to or shown in the file manager.
//
// The page runs web content; one injected script must not be able to read private files or
// drop a program next to them. So the file methods work only on what the user handed over:
// the files of the pickers, the files a picked folder's scan listed and the files dropped onto
// the window (all for this session), plus the PDFs opened for processing in an earlier session,
// whose paused jobs the page restores (kept in a small file with the web profile).
//
// Every check is lexical and happens before the path reaches the file system, so a refused
// network path is never contacted.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillan::files {

enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// The extensions of the files the program writes.
const std::set<std::string>& outputExtensions();

// How many kept grants the grant file holds at most (the newest win).
inline constexpr std::size_t kMaxKeptGrants = 1000;

// A path reduced to the form grants are compared in.
struct GrantKey {
  std::string file;    // the whole path (ASCII letters lower-cased for Windows paths)
  std::string folder;  // the same up to and including the last separator
  bool network = false;
};

// The comparison form of an absolute path, or nothing when the path is not plain: relative,
// with "." or ".." or empty components, with a NUL; for Windows paths also a drive-relative
// or device path ("\\?\", "\\.\"), a ":" after the drive (alternate data streams), a component
// ending in "." or " ", or a reserved device name (CON, NUL, COM1...). Such paths are refused:
// the system would read them as something other than what they say.
std::optional<GrantKey> grantKey(const std::string& path, PathStyle style);

class FileAccess {
 public:
  explicit FileAccess(PathStyle style = kNativePathStyle) : style_(style) {}

  // Keeps the grants of PDFs opened for processing in `file` (JSON, written atomically) and
  // loads the ones already there. An empty path keeps nothing beyond the session. A missing or
  // unreadable file counts as empty.
  void useGrantFile(const std::string& file);

  // Files the user handed over in this session (pickers, folder scans, drops).
  void grant(const std::vector<std::string>& paths);
  // A file the program wrote: it may be shown in the file manager.
  void grantWritten(const std::string& path);
  // A granted PDF opened for processing: its grant outlives the session (when a grant file is
  // in use). Paths that were not granted are ignored.
  void keep(const std::string& path);

  // Each throws NativeError saying what was refused and why.
  void checkRead(const std::string& path) const;
  void checkSave(const std::string& path) const;
  void checkReveal(const std::string& path) const;

 private:
  struct Kept {
    std::string path;
    long long at = 0;  // milliseconds since the epoch of the last opening
  };

  GrantKey keyOrThrow(const std::string& path) const;
  void addLocked(const GrantKey& key);
  void writeGrantFileLocked() const;

  PathStyle style_;
  mutable std::mutex mutex_;
  std::set<std::string> files_;           // keys of granted files
  std::set<std::string> folders_;         // folder keys of granted files
  std::set<std::string> written_;         // keys of files the program wrote
  std::vector<Kept> kept_;                // newest first, at most kMaxKeptGrants
  std::string grantFile_;
};

// The grant file's content for `kept` (newest first) and back; unreadable content gives an
// empty list. Exposed for tests.
std::string grantFileText(const std::vector<std::pair<std::string, long long>>& kept);
std::vector<std::pair<std::string, long long>> parseGrantFile(const std::string& text);

}  // namespace quillan::files
