// The few operating-system calls that neither Qt nor the standard library offers.
// One POSIX and one Win32 implementation; paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillan::platform {

// Per-user local (non-roaming) application-data folder: %LOCALAPPDATA% on Windows,
// $XDG_DATA_HOME or ~/.local/share elsewhere. Empty when it cannot be determined.
std::string localAppDataDir();
// Per-user roaming application-data folder: %APPDATA% on Windows, $XDG_CONFIG_HOME or
// ~/.config elsewhere. Empty when it cannot be determined.
std::string roamingAppDataDir();
// The system temporary folder.
std::string tempDir();

// Creates the folder and all missing parents with the given mode (POSIX; ignored on Windows).
// On failure `error` (when given) receives the system's text.
bool makeDirs(const std::string& path, unsigned mode = 0700, std::string* error = nullptr);

// Single-instance lock: opens (creating with mode 0600 if absent) the file read-only and
// takes an exclusive, non-blocking lock on its first byte. Returns an opaque handle >= 0 on
// success, kLockHeld when another process holds the lock, kLockFailed (with the system's text in
// `error`) when the file cannot be opened or created or the lock fails otherwise. The lock lives
// until releaseLock or process end.
inline constexpr std::intptr_t kLockHeld = -1;
inline constexpr std::intptr_t kLockFailed = -2;
std::intptr_t acquireFirstByteLock(const std::string& path, std::string* error = nullptr);
void releaseLock(std::intptr_t handle);

enum class CreateResult { Created, Exists, Failed };
// Creates `path` exclusively (fails with Exists if anything is there) with `mode` (POSIX) and
// writes all of `data`; with `flush`, the data is forced to the disk before the file is closed
// (a failed flush counts as a write error). On a write failure the created file is removed.
// `error` receives the system's text on Failed: the create error, or the write and close
// errors (one per line).
struct ExclusiveWrite {
  CreateResult result = CreateResult::Failed;
  bool created = false;     // the file was created (so a failure happened while writing or closing)
  std::size_t written = 0;  // bytes written before a failure
  std::string error;
  std::string removeError;  // set when removing the incomplete file failed (not when it was gone)
};
ExclusiveWrite writeFileExclusive(const std::string& path, const char* data, std::size_t size,
                                  unsigned mode = 0644, bool flush = false);

// Which file a name leads to, for telling a file from one put in its place later: device and
// inode on POSIX, volume serial number and file index on Windows.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

enum class FileKind {
  Regular,
  Directory,
  // A symbolic link; on Windows also a junction, a mount point or any other reparse point that
  // names another file, or one whose kind is unknown.
  Link,
  Other,  // a pipe, socket or device
};

struct FileStatus {
  FileKind kind = FileKind::Other;
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modifiedMs = 0;  // last modification, milliseconds since 1970 (UTC)
  // POSIX: the permission bits (rwx for owner, group and others, 0777 at most). Windows: 0; a
  // file's access there follows its ACL.
  unsigned permissions = 0;
};

// What `path` names, without following a link at its last component (links in the folders above
// it are followed as usual) and without opening a pipe or device. False when it cannot be looked
// at, with the system's text in `error` and `missing` set when nothing is there.
bool statNoFollow(const std::string& path, FileStatus& out, std::string* error = nullptr,
                  bool* missing = nullptr);

struct OpenedFile;

// A regular file open for reading; closed by the destructor.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool isOpen() const { return handle_ != kClosed; }
  // What the open file is, as it was when it was opened.
  const FileStatus& status() const { return status_; }
  // Looks at the open file again (its size and time now). False with `error` on failure.
  bool restat(FileStatus& out, std::string* error = nullptr) const;
  // Bytes read (0 at the end), or -1 with the system's text in `error`.
  long long read(void* buffer, std::size_t size, std::string* error = nullptr);
  void close();

 private:
  friend OpenedFile openRegularNoFollow(const std::string& path);
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  FileStatus status_;
};

enum class OpenFailure { None, Missing, Directory, Link, NotRegular, Other };

struct OpenedFile {
  ReadOnlyFile file;
  OpenFailure failure = OpenFailure::None;
  std::string error;  // the system's text, or what the file is instead of a regular one
};

// Opens an existing regular file for reading without following a link at its last component.
// A link (POSIX: a symbolic link, O_NOFOLLOW; Windows: a symbolic link, junction or other reparse
// point that names another file, FILE_FLAG_OPEN_REPARSE_POINT), a folder, a pipe or a device is
// refused without blocking, as is a missing file; `failure` says which. On Windows a file whose
// data a file-system filter keeps elsewhere (a cloud-synchronised, deduplicated or compressed
// file) is a regular file: it is opened through the filter and must be the same file.
OpenedFile openRegularNoFollow(const std::string& path);

struct FolderEntry {
  std::string name;
  FileKind kind = FileKind::Other;
};

// The direct entries of a folder without "." and "..", each with its own kind: a link or reparse
// point is reported as Link and never followed. False with the system's text on failure.
bool listFolder(const std::string& path, std::vector<FolderEntry>& out, std::string* error = nullptr);

// Forces a folder's entries (the name of a file just published in it) to the disk, so that a
// power loss cannot take a finished file's name away. POSIX: fsync on the folder; a file system
// that cannot sync folders counts as done. Windows: nothing to do, files are published with
// write-through (moveFile). False with the system's text on failure.
bool syncFolder(const std::string& path, std::string* error = nullptr);

// Moves `from` onto `to` in one step. With replace, an existing `to` is replaced atomically;
// without it, an existing `to` is left alone and the result is Exists (`from` stays). Windows moves
// with write-through: the new name is on the disk when the call returns. `error` receives the
// system's text on Failed.
//
// Without replace, a file system that can neither rename without replacing nor make hard links
// (FAT drives, some network shares) gives Unsupported and leaves both names alone: the caller
// then writes into an exclusively created `to` instead. Claiming the name with an empty file and
// renaming over it would leave the empty file behind after a crash, and the name could be taken
// over between the two steps.
enum class MoveResult { Moved, Exists, Unsupported, Failed };
MoveResult moveFile(const std::string& from, const std::string& to, bool replace,
                    std::string* error = nullptr);

struct OpenedFolder;

// A folder held open, so that files are created and published relative to it rather than
// through a path: a level of the path swapped for a link after the folder was opened changes
// nothing. POSIX: a descriptor opened with O_DIRECTORY; names below it are resolved from it
// (openat, mkdirat, renameat2, linkat, unlinkat). Windows: a handle opened without
// FILE_SHARE_DELETE, which keeps the folder from being renamed, removed or replaced while it is
// held; a chain of held folders, each opened as itself (never through a reparse point), pins the
// whole path, and names below the last one are reached through that path. Closed by the
// destructor.
class FolderHandle {
 public:
  FolderHandle() = default;
  ~FolderHandle();
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  bool isOpen() const { return handle_ != kClosed; }
  // The path the folder was opened by (for messages, and for the names below it on Windows).
  const std::string& path() const { return path_; }
  // What the folder was when it was opened.
  const FileStatus& status() const { return status_; }
  std::intptr_t nativeHandle() const { return handle_; }
  void close();

 private:
  friend OpenedFolder openFolder(const std::string& path, bool followLink);
  friend OpenedFolder openChildFolder(const FolderHandle& parent, const std::string& name, bool create,
                                      unsigned mode, bool* created);
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  std::string path_;
  FileStatus status_;
};

enum class FolderFailure { None, Missing, Link, NotFolder, Other };

struct OpenedFolder {
  FolderHandle folder;
  FolderFailure failure = FolderFailure::None;
  std::string error;  // the system's text, or what is there instead of a folder
};

// Opens a folder by its path. Without `followLink`, a link (POSIX: a symbolic link; Windows: a
// symbolic link, junction or other reparse point that names another file) at the last component
// is refused; links in the levels above are followed as usual.
OpenedFolder openFolder(const std::string& path, bool followLink);

// Opens the entry `name` (one plain name: no separator, not "." or "..") of `parent` as a
// folder, never following a link: a link there is refused (failure Link), as is anything that
// is not a folder. With `create`, a missing entry is first made as a folder with `mode` (POSIX:
// the process's umask applies; Windows: ignored, the folder inherits its parent's ACL) and
// `created` (when given) says whether this call made it.
OpenedFolder openChildFolder(const FolderHandle& parent, const std::string& name, bool create, unsigned mode = 0700,
                             bool* created = nullptr);

// writeFileExclusive for the entry `name` of a held folder.
ExclusiveWrite writeFileExclusiveAt(const FolderHandle& folder, const std::string& name, const char* data,
                                    std::size_t size, unsigned mode = 0644, bool flush = false);
// moveFile without replacing, between two entries of a held folder.
MoveResult moveFileAt(const FolderHandle& folder, const std::string& from, const std::string& to,
                      std::string* error = nullptr);
// Removes the entry `name` (a file) of a held folder; the system's text on failure, empty when
// it is gone either way.
std::string removeFileAt(const FolderHandle& folder, const std::string& name);
// syncFolder for a held folder.
bool syncFolder(const FolderHandle& folder, std::string* error = nullptr);

// Fills `buf` with `size` bytes from the operating system's cryptographic random source.
// Returns false only if that source fails.
bool randomBytes(void* buf, std::size_t size);

// Windows: starts explorer.exe from the Windows folder by its full path with
// `/select,"<path>"` (explorer parses its own command line, so the argument is quoted by hand);
// anything but a full drive or share path is refused. Elsewhere: returns false and does nothing;
// callers use the desktop's file manager instead.
bool revealWithExplorer(const std::string& path, std::string* error = nullptr);
#ifdef _WIN32
// The command line revealWithExplorer starts, or "" for a path it refuses.
std::wstring explorerCommandLine(const std::wstring& windowsFolder, const std::wstring& path);
// Whether a reparse point keeps a file's own data elsewhere (cloud-synchronised, deduplicated,
// compressed, offline files) rather than naming another file: such a file counts as regular,
// every other reparse point as a link.
bool isDataReparseTag(unsigned long tag);
#endif

}  // namespace quillan::platform
