/*
 * Implements the platform layer on POSIX systems over raw descriptors and system calls: it finds
 * per-user data, config and temp folders from the environment, creates folder trees, takes a
 * one-byte lock, and writes, moves, inspects, lists and syncs files without following a symbolic
 * link at the final name. statusOf turns each stat result into a FileStatus for statNoFollow,
 * restat, openRegularNoFollow and the folder openers, so they all report kind, identity, size,
 * millisecond time and permission bits the same way. ReadOnlyFile and FolderHandle own one
 * descriptor each, close it on destruction and hand it over on move, leaving the source closed.
 * The *At functions resolve a plain name relative to an open FolderHandle's descriptor rather than
 * its path. Failures come back as strerror text plus a result or failure enum.
 */
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace quillan::platform {

namespace {
// Returns the value, or an empty string both when the variable is unset and when it is set but
// empty, so callers only test empty().
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}
std::string home() { return envOr("HOME"); }

// Sockets, FIFOs and devices all map to Other; Link is reached only from an lstat or
// AT_SYMLINK_NOFOLLOW result, since a following stat never reports a link.
FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

FileStatus statusOf(const struct stat& st) {
  FileStatus out;
  out.kind = kindOf(st.st_mode);
  // Identity is the (device, inode) pair, which names one file regardless of the path used to
  // reach it.
  out.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  // Only regular files report a byte size; folders, links and others get zero.
  out.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Whole seconds times 1000 plus nanoseconds cut to milliseconds: tv_sec 5, tv_nsec 999999999
  // gives 5000 + 999 = 5999.
  out.modifiedMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  // Keeps only the read, write and execute bits for owner, group and others, dropping setuid,
  // setgid, sticky and type bits.
  out.permissions = static_cast<unsigned>(st.st_mode) & 0777u;
  return out;
}

// The text for what a path is when a regular file was wanted.
std::string notRegularText(FileKind kind) {
  switch (kind) {
    // A folder gets the system's own EISDIR text, so the message reads like other calls that hit a
    // folder.
    case FileKind::Directory: return std::strerror(EISDIR);
    case FileKind::Link: return "is a symbolic link";
    default: return "not a regular file";
  }
}
}  // namespace

// XDG_DATA_HOME if set, else $HOME/.local/share; empty when neither is known, so callers must
// handle an empty result.
std::string localAppDataDir() {
  if (auto x = envOr("XDG_DATA_HOME"); !x.empty()) return x;
  if (auto h = home(); !h.empty()) return h + "/.local/share";
  return {};
}

// Same rule for configuration: XDG_CONFIG_HOME, else $HOME/.config, else empty.
std::string roamingAppDataDir() {
  if (auto x = envOr("XDG_CONFIG_HOME"); !x.empty()) return x;
  if (auto h = home(); !h.empty()) return h + "/.config";
  return {};
}

// TMPDIR wins when set and non-empty, otherwise /tmp; nothing is stripped from the value.
std::string tempDir() {
  if (auto t = envOr("TMPDIR"); !t.empty()) return t;
  return "/tmp";
}

// Creates each prefix of the path in turn and then checks that the whole path ends as a folder;
// mode applies only to folders this call makes, after the process umask.
bool makeDirs(const std::string& path, unsigned mode, std::string* error) {
  if (path.empty()) {
    if (error) *error = "empty folder path";
    return false;
  }
  std::string cur;
  std::size_t i = 0;
  // The `<=` lets the last component without a trailing slash get its turn: "a/b" tries "a" then
  // "a/b"; "/a" first gets an empty prefix for the root, which is skipped; "a/" tries "a" and then
  // "a/", which EEXIST absorbs.
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty()) {
      // EEXIST is accepted for any existing entry, even a file; a file in the middle makes the
      // next mkdir fail with ENOTDIR, and one at the end is caught by the check below.
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        if (error) *error = "mkdir " + cur + ": " + std::strerror(errno);
        return false;
      }
    }
    i = next + 1;
  }
  // stat follows links, so a final component that is a link to a folder counts as success.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (error) *error = "stat " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (error) *error = "mkdir " + path + ": " + std::strerror(ENOTDIR);
    return false;
  }
  return true;
}

std::intptr_t acquireFirstByteLock(const std::string& path, std::string* error) {
  // POSIX grants an exclusive record lock only on a descriptor open for writing, so the file
  // is opened read-write here; its content is still never read or written. An open file
  // description lock belongs to this descriptor and is dropped by the kernel when the process
  // ends, so a file left by a crashed copy never blocks.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "open " + path + ": " + std::strerror(errno);
    return kLockFailed;
  }
  // Locks exactly byte 0 (start 0, length 1); POSIX record locks may cover bytes past the end, so
  // an empty file can still be locked.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
#ifdef F_OFD_SETLK
  // Both forms are non-blocking, so a lock held elsewhere returns at once instead of waiting.
  int rc = ::fcntl(fd, F_OFD_SETLK, &fl);
#else
  int rc = ::fcntl(fd, F_SETLK, &fl);
#endif
  if (rc != 0) {
    // errno is saved before close, which may overwrite it.
    const int e = errno;
    ::close(fd);
    // POSIX allows a conflicting lock to be reported as either EAGAIN or EACCES, so both mean
    // another holder.
    if (e == EAGAIN || e == EACCES) return kLockHeld;
    if (error) *error = "lock " + path + ": " + std::strerror(e);
    return kLockFailed;
  }
  return fd;
}

// Closing the descriptor drops its lock; any negative handle is ignored.
void releaseLock(std::intptr_t handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

namespace {

// writeFileExclusive relative to a folder descriptor (AT_FDCWD for a path).
ExclusiveWrite writeExclusiveAt(int dirfd, const char* name, const char* data, std::size_t size, unsigned mode,
                                bool flush) {
  ExclusiveWrite r;
  // O_EXCL also refuses a link at the name, whatever it points to.
  int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (errno == EEXIST) {
      r.result = CreateResult::Exists;
    } else {
      r.result = CreateResult::Failed;
      r.error = std::strerror(errno);
    }
    return r;
  }
  // created stays true from here on, even if writing fails below and the file is removed again.
  r.created = true;
  std::string writeError;
  // write may accept fewer bytes than asked, so the loop continues from r.written; EINTR repeats
  // the same call, and on failure written tells how far the data got.
  while (r.written < size) {
    ssize_t n = ::write(fd, data + r.written, size - r.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeError = std::strerror(errno);
      break;
    }
    if (n == 0) {
      writeError = "short write";
      break;
    }
    r.written += static_cast<std::size_t>(n);
  }
  // fsync runs only when asked and only after every byte went out; its failure is reported like a
  // write error.
  if (flush && writeError.empty() && ::fsync(fd) != 0) writeError = std::strerror(errno);
  std::string closeError;
  // A failing close is recorded as well and joins the write error below on its own line.
  if (::close(fd) != 0) closeError = std::strerror(errno);
  if (writeError.empty() && closeError.empty()) {
    r.result = CreateResult::Created;
    return r;
  }
  r.error = writeError;
  if (!closeError.empty()) r.error += (r.error.empty() ? "" : "\n") + closeError;
  // On any failure the partial file is unlinked so the name is free again; ENOENT means it is
  // already gone, and any other removal error is kept apart in removeError.
  if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) r.removeError = std::strerror(errno);
  r.result = CreateResult::Failed;
  return r;
}

// Renames without replacing relative to folder descriptors (AT_FDCWD for paths): in one step
// where the file system offers it, else through a hard link on those that have links.
MoveResult moveNoReplaceAt(int fromDir, const char* from, int toDir, const char* to, int* err) {
  // RENAME_NOREPLACE makes the kernel refuse with EEXIST rather than replace `to`, in one atomic
  // step.
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return MoveResult::Moved;
  int e = errno;
  if (e == EEXIST) return MoveResult::Exists;
  // These codes mean the kernel or file system lacks the no-replace flag; linkat also fails with
  // EEXIST when `to` exists, so the two-step path keeps the same no-replace rule.
  if (e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP) {
    if (::linkat(fromDir, from, toDir, to, 0) == 0) {
      ::unlinkat(fromDir, from, 0);
      return MoveResult::Moved;
    }
    e = errno;
    if (e == EEXIST) return MoveResult::Exists;
    // These mean a hard link cannot be made here, so Unsupported lets the caller pick another
    // approach instead of treating it as an I/O error.
    if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS || e == EMLINK) return MoveResult::Unsupported;
  }
  *err = e;
  return MoveResult::Failed;
}

}  // namespace

ExclusiveWrite writeFileExclusive(const std::string& path, const char* data, std::size_t size,
                                  unsigned mode, bool flush) {
  return writeExclusiveAt(AT_FDCWD, path.c_str(), data, size, mode, flush);
}

// With replace, rename swaps in the new file atomically over any existing `to`; without it,
// moveNoReplaceAt's result passes through and only Failed fills error.
MoveResult moveFile(const std::string& from, const std::string& to, bool replace, std::string* error) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) == 0) return MoveResult::Moved;
    if (error) *error = "rename " + from + " " + to + ": " + std::strerror(errno);
    return MoveResult::Failed;
  }
  int e = 0;
  const MoveResult r = moveNoReplaceAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), &e);
  if (r == MoveResult::Failed && error) *error = "rename " + from + " " + to + ": " + std::strerror(e);
  return r;
}

// lstat describes a link itself, not its target; missing is true for ENOENT or ENOTDIR, so callers
// can tell that nothing is there from a real error.
bool statNoFollow(const std::string& path, FileStatus& out, std::string* error, bool* missing) {
  if (missing) *missing = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (missing) *missing = e == ENOENT || e == ENOTDIR;
    if (error) *error = std::strerror(e);
    return false;
  }
  out = statusOf(st);
  return true;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

// The source is left at kClosed so its destructor does not close the descriptor now owned here.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), status_(other.status_) {}

// A self-move changes nothing; otherwise the current descriptor is closed before the other one is
// taken over.
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
    status_ = other.status_;
  }
  return *this;
}

// Resetting to kClosed makes close safe to call twice, which the destructor and move assignment
// rely on.
void ReadOnlyFile::close() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

// fstat on the open descriptor describes the file that was opened even if its path now names
// another one, so its identity can be compared with the one saved at open.
bool ReadOnlyFile::restat(FileStatus& out, std::string* error) const {
  struct stat st {};
  if (handle_ == kClosed || ::fstat(static_cast<int>(handle_), &st) != 0) {
    // A closed handle reports EBADF without calling into the kernel.
    if (error) *error = std::strerror(handle_ == kClosed ? EBADF : errno);
    return false;
  }
  out = statusOf(st);
  return true;
}

// Returns the bytes read, 0 at end of file or -1 with error set; one call may return fewer than
// size bytes, and EINTR restarts the read.
long long ReadOnlyFile::read(void* buffer, std::size_t size, std::string* error) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (error) *error = std::strerror(errno);
    return -1;
  }
}

// Succeeds only when the last component is a regular file and not a link; the status comes from
// fstat on the opened descriptor, so it describes the very file opened.
OpenedFile openRegularNoFollow(const std::string& path) {
  OpenedFile out;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below like any non-file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    out.error = std::strerror(e);
    out.failure = OpenFailure::Other;
    // ENOTDIR means a parent component is not a folder, so the file cannot be there either; both
    // count as Missing.
    if (e == ENOENT || e == ENOTDIR) {
      out.failure = OpenFailure::Missing;
    } else if (e == ELOOP) {
      // The last component is a link (or the folders above it loop).
      struct stat st {};
      // If lstat shows no link, the ELOOP came from a loop further up and stays Other with the
      // system text.
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        out.failure = OpenFailure::Link;
        out.error = notRegularText(FileKind::Link);
      }
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.failure = OpenFailure::Other;
    out.error = std::strerror(errno);
    ::close(fd);
    return out;
  }
  const FileStatus status = statusOf(st);
  if (status.kind != FileKind::Regular) {
    out.failure = status.kind == FileKind::Directory ? OpenFailure::Directory : OpenFailure::NotRegular;
    out.error = notRegularText(status.kind);
    ::close(fd);
    return out;
  }
  ::fcntl(fd, F_SETFL, 0);
  out.file.handle_ = fd;
  out.file.status_ = status;
  return out;
}

// out is cleared first; on a readdir error it keeps the entries read so far. Kinds come from
// fstatat without following links, so a link is listed as Link.
bool listFolder(const std::string& path, std::vector<FolderEntry>& out, std::string* error) {
  out.clear();
  const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  // fdopendir takes over dfd: closedir closes it from here on, while dfd itself still serves
  // fstatat below.
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    if (error) *error = std::strerror(errno);
    ::close(dfd);
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on error, so errno is reset first and a non-zero
    // value afterwards marks a real error.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        if (error) *error = std::strerror(errno);
        ::closedir(dir);
        return false;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry removed since the listing is simply not there.
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(FolderEntry{name, kindOf(st.st_mode)});
  }
  ::closedir(dir);
  return true;
}

bool syncFolder(const std::string& path, std::string* error) {
  // An empty path syncs the current folder; syncing a folder makes its created, renamed and
  // removed names durable.
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // errno is saved before close, which may change it.
  const int e = errno;
  ::close(fd);
  // Some file systems (a few network and FUSE ones) cannot sync a folder at all.
  if (rc != 0 && e != EINVAL && e != ENOTSUP && e != EOPNOTSUPP && e != EROFS) {
    if (error) *error = std::strerror(e);
    return false;
  }
  return true;
}

FolderHandle::~FolderHandle() { close(); }

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)), status_(other.status_) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
    status_ = other.status_;
  }
  return *this;
}

void FolderHandle::close() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

namespace {

// Every caller below checks isOpen first, so the -1 never reaches an *at call from here.
int fdOf(const FolderHandle& folder) { return folder.isOpen() ? static_cast<int>(folder.nativeHandle()) : -1; }

// A plain name is one entry of one folder, so an *at call cannot step outside it; the NUL check
// matters because c_str would cut the name short at an embedded NUL.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Opens `name` below `dirfd` as a folder (`follow` only for a whole path given by the caller):
// the descriptor with `st` filled, or -1 with `out` saying why.
int openFolderFd(int dirfd, const std::string& name, bool follow, OpenedFolder& out, struct stat& st) {
  // With AT_FDCWD the name is a path taken relative to the current folder, which is how openFolder
  // uses it.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int e = errno;
    out.error = std::strerror(e);
    out.failure = FolderFailure::Other;
    if (e == ENOENT) {
      out.failure = FolderFailure::Missing;
    } else if ((e == ELOOP || e == ENOTDIR) && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // ENOTDIR is also what a link gets with O_DIRECTORY on some kernels; say which it is.
      if (S_ISLNK(st.st_mode)) {
        out.failure = FolderFailure::Link;
        out.error = "is a symbolic link";
      } else if (!S_ISDIR(st.st_mode)) {
        out.failure = FolderFailure::NotFolder;
        out.error = std::strerror(ENOTDIR);
      }
    } else if (e == ENOTDIR && follow) {
      out.failure = FolderFailure::Missing;  // a level above is not a folder
    }
    return -1;
  }
  // st is refilled from the descriptor, so it describes the folder actually opened.
  if (::fstat(fd, &st) != 0) {
    out.failure = FolderFailure::Other;
    out.error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Joins with one slash unless the parent already ends in one; an empty parent gives the bare name.
// The result is stored and used in messages, while file access here goes through descriptors.
std::string childPath(const FolderHandle& parent, const std::string& name) {
  const std::string& p = parent.path();
  if (p.empty()) return name;
  return p.back() == '/' ? p + name : p + "/" + name;
}

}  // namespace

// An empty path is reported as Missing with ENOENT text without any system call; links in parent
// components are always followed, followLink only decides the last one.
OpenedFolder openFolder(const std::string& path, bool followLink) {
  if (path.empty()) {
    OpenedFolder out;
    out.failure = FolderFailure::Missing;
    out.error = std::strerror(ENOENT);
    return out;
  }
  OpenedFolder out;
  struct stat st {};
  const int fd = openFolderFd(AT_FDCWD, path, followLink, out, st);
  if (fd >= 0) {
    out.folder.handle_ = fd;
    out.folder.path_ = path;
    out.folder.status_ = statusOf(st);
  }
  return out;
}

// created is true only when this call made the folder; an existing folder opens with created
// false.
OpenedFolder openChildFolder(const FolderHandle& parent, const std::string& name, bool create, unsigned mode,
                             bool* created) {
  if (created) *created = false;
  if (!parent.isOpen() || !isPlainName(name)) {
    OpenedFolder out;
    out.failure = FolderFailure::Other;
    out.error = !parent.isOpen() ? std::strerror(EBADF) : "not a plain name";
    return out;
  }
  const int dirfd = fdOf(parent);
  OpenedFolder out;
  struct stat st {};
  int fd = openFolderFd(dirfd, name, false, out, st);
  if (fd < 0 && out.failure == FolderFailure::Missing && create) {
    // EEXIST means the name appeared between the failed open and mkdirat; it is not an error, and
    // the second open decides what is there.
    if (::mkdirat(dirfd, name.c_str(), static_cast<mode_t>(mode)) == 0) {
      if (created) *created = true;
    } else if (errno != EEXIST) {
      out.failure = FolderFailure::Other;
      out.error = std::strerror(errno);
      return out;
    }
    // Opened again the same way: whatever took the name meanwhile is looked at like anything else.
    out = OpenedFolder{};
    fd = openFolderFd(dirfd, name, false, out, st);
  }
  if (fd >= 0) {
    out.folder.handle_ = fd;
    out.folder.path_ = childPath(parent, name);
    out.folder.status_ = statusOf(st);
  }
  return out;
}

ExclusiveWrite writeFileExclusiveAt(const FolderHandle& folder, const std::string& name, const char* data,
                                    std::size_t size, unsigned mode, bool flush) {
  // The plain-name check keeps the new file inside folder; the write itself goes through the
  // folder's descriptor.
  if (!folder.isOpen() || !isPlainName(name)) {
    ExclusiveWrite r;
    r.error = !folder.isOpen() ? std::strerror(EBADF) : "not a plain name";
    return r;
  }
  return writeExclusiveAt(fdOf(folder), name.c_str(), data, size, mode, flush);
}

// Renames within one folder and never replaces; error uses childPath so the message shows readable
// paths.
MoveResult moveFileAt(const FolderHandle& folder, const std::string& from, const std::string& to, std::string* error) {
  if (!folder.isOpen() || !isPlainName(from) || !isPlainName(to)) {
    if (error) *error = "rename " + from + " " + to + ": " + (folder.isOpen() ? "not a plain name" : std::strerror(EBADF));
    return MoveResult::Failed;
  }
  int e = 0;
  const int dirfd = fdOf(folder);
  const MoveResult r = moveNoReplaceAt(dirfd, from.c_str(), dirfd, to.c_str(), &e);
  if (r == MoveResult::Failed && error) {
    *error = "rename " + childPath(folder, from) + " " + childPath(folder, to) + ": " + std::strerror(e);
  }
  return r;
}

// Returns empty text on success and also when the name was already absent, so repeating a removal
// is harmless; flag 0 means folders are not removed.
std::string removeFileAt(const FolderHandle& folder, const std::string& name) {
  if (!folder.isOpen()) return std::strerror(EBADF);
  if (!isPlainName(name)) return "not a plain name";
  if (::unlinkat(fdOf(folder), name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return std::strerror(errno);
}

// Syncs the already open descriptor, so it is the folder opened earlier that is synced even if its
// path changed since.
bool syncFolder(const FolderHandle& folder, std::string* error) {
  if (!folder.isOpen()) {
    if (error) *error = std::strerror(EBADF);
    return false;
  }
  int rc;
  do {
    rc = ::fsync(fdOf(folder));
  } while (rc != 0 && errno == EINTR);
  const int e = errno;
  if (rc != 0 && e != EINVAL && e != ENOTSUP && e != EOPNOTSUPP && e != EROFS) {
    if (error) *error = std::strerror(e);
    return false;
  }
  return true;
}

// getrandom may fill fewer bytes than asked, so the loop continues from where it stopped; EINTR
// retries and any other error returns false with the buffer partly filled.
bool randomBytes(void* buf, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// No file manager is started on this platform; false is returned and error is left unset.
bool revealWithExplorer(const std::string&, std::string*) { return false; }

}  // namespace quillan::platform
