// The engine's file system view: host folders mounted read-only at engine paths.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host_files.h"

namespace quillan::pdf {

// Where an engine finds the one document it is given (held in host memory).
inline constexpr const char* kDocumentEnginePath = "/doc/document.pdf";

struct Mount {
  std::string enginePath;  // absolute engine path: "/", "/c", "/usr/share/fonts"
  std::string hostPath;    // the host folder it shows: "/", "C:\\", "C:\\Windows\\Fonts"
};

class MountTable {
 public:
  struct Resolved {
    std::string hostPath;  // the real host path (links resolved); empty on failure
    int error = 0;         // 0, or a host errno value (ENOENT, EACCES, ...)
  };

  // `deniedHostPaths` are host folders that stay invisible even inside a mount (e.g. /proc).
  explicit MountTable(std::vector<Mount> mounts = {}, std::vector<std::string> deniedHostPaths = {});

  // Lexically normalises an absolute engine path: repeated separators, "." and ".." are folded;
  // ".." never climbs above "/". A relative path is taken relative to "/".
  static std::string normalize(std::string_view enginePath);

  // Joins a path to a base engine folder when it is relative.
  static std::string join(std::string_view baseFolder, std::string_view path);

  // Shows a file held in host memory at `enginePath` (a file, not a folder; the folders above it
  // appear as folders that hold only it). Copies of the table share the file; it stays reachable
  // until the last copy is gone.
  void addMemoryFile(std::string_view enginePath, std::shared_ptr<const host::MemoryFile> file);

  // Maps an engine path to the host file it names. Links are resolved; the result must stay inside
  // the mount it was reached through (ENOENT otherwise, as for a path outside every mount), and
  // outside the denied folders (EACCES). With followLastLink false the last component is not
  // resolved (for lstat). A memory file's path gives its host path (host::isMemoryPath).
  Resolved resolve(std::string_view enginePath, bool followLastLink = true) const;

  // Folders that exist only because a mount lies below them ("/usr" and "/usr/share" for a mount
  // at "/usr/share/fonts", "/" when nothing is mounted there). Their entries are the next names
  // on the way to each such mount. False for anything else.
  bool isVirtualFolder(std::string_view enginePath, std::vector<std::string>* entries = nullptr) const;

  const std::vector<Mount>& mounts() const { return mounts_; }

 private:
  struct Entry {
    std::string enginePrefix;  // normalised, "/" or "/a/b"
    std::string realHostRoot;  // the mount folder with links resolved; empty when it does not exist
  };
  struct MemoryEntry {
    std::string enginePath;  // normalised
    std::shared_ptr<const host::MemoryFileRegistration> registration;
  };
  std::vector<Mount> mounts_;
  std::vector<Entry> entries_;
  std::vector<MemoryEntry> memory_;
  std::vector<std::string> denied_;
};

// Whether `path` equals `folder` or lies below it (both absolute host paths, already resolved).
bool isWithinFolder(const std::string& path, const std::string& folder);

// Host paths travel as UTF-8 text; these convert to and from the platform's path type.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path& path);

}  // namespace quillan::pdf
