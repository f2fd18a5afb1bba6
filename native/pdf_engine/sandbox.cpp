// The imports of the Emscripten-built PDFium module. They give the module exactly what it needs and
// nothing more: read-only files inside the mounts (fonts and the documents it is asked to open),
// a fixed environment, the clock, heap growth up to a limit, and setjmp/longjmp through invoke_*.
// Every pointer the module passes is checked against its linear memory; errors are reported with
// Emscripten's errno numbers (the WASI numbering).
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <type_traits>

#include "host_files.h"
#include "wasm_runtime.h"

namespace fs = std::filesystem;

namespace quillan::pdf {
namespace {

// Emscripten's errno values.
enum GuestErrno : std::int32_t {
  kEACCES = 2,
  kEBADF = 8,
  kEFAULT = 21,
  kEINVAL = 28,
  kEIO = 29,
  kEISDIR = 31,
  kELOOP = 32,
  kEMFILE = 33,
  kENAMETOOLONG = 37,
  kENOENT = 44,
  kENOMEM = 48,
  kENOTDIR = 54,
  kENOTTY = 59,
  kEOVERFLOW = 61,
  kEPERM = 63,
  kEROFS = 69,
  kESPIPE = 70,
};

// Converts a host errno into the module's numbering; ENFILE is folded into EMFILE, and any value
// not listed becomes EIO, so the module never sees a host number it cannot interpret.
std::int32_t guestErrno(int hostErrno) {
  switch (hostErrno) {
    case EACCES: return kEACCES;
    case EPERM: return kEPERM;
    case ENOENT: return kENOENT;
    case ENOTDIR: return kENOTDIR;
    case EISDIR: return kEISDIR;
    case ELOOP: return kELOOP;
    case ENAMETOOLONG: return kENAMETOOLONG;
    case EMFILE:
    case ENFILE: return kEMFILE;
    case EINVAL: return kEINVAL;
    case ENOMEM: return kENOMEM;
    case EOVERFLOW: return kEOVERFLOW;
    case EBADF: return kEBADF;
    case EROFS: return kEROFS;
    case ESPIPE: return kESPIPE;
    default: return kEIO;
  }
}

// Emscripten's open flags.
constexpr std::uint32_t kOAccessMode = 03;
// Any of these three bits means the caller wants to change the file, so openat refuses them with
// EROFS, just as it refuses a write access mode.
constexpr std::uint32_t kOCreate = 0100;
constexpr std::uint32_t kOTruncate = 01000;
constexpr std::uint32_t kOAppend = 02000;
constexpr std::uint32_t kODirectory = 0200000;
constexpr std::uint32_t kONoFollow = 0400000;
// A dirfd of -100 means "relative to the working directory", and the module's working directory is
// always the root.
constexpr std::int32_t kAtFdCwd = -100;
constexpr std::uint32_t kAtSymlinkNoFollow = 0x100;
constexpr std::uint32_t kAtEmptyPath = 0x1000;

// Descriptors 0 to 2 are the standard streams and have no OpenFile behind them, so the file table
// starts handing out numbers at 3 and keeps at most 64 slots (0 to 63).
constexpr std::int32_t kFirstFileFd = 3;
constexpr std::int32_t kMaxFiles = 64;
// One fixed-size dirent64 record: 8-byte inode, 8-byte offset, 2-byte length and 1-byte type, then
// a 256-byte name, rounded up to a multiple of 8 (275 to 280).
constexpr std::uint32_t kDirentSize = 280;
constexpr std::uint64_t kWasmPage = 65536;
// 2 GiB, the upper bound resizeHeap enforces even when the memory's own max_pages would allow
// more.
constexpr std::uint64_t kModuleMaxHeap = 2147483648ull;

// The module sees this environment, whatever the host's is.
const char* const kEnvironment[] = {
    "USER=web_user", "LOGNAME=web_user", "PATH=/", "PWD=/", "HOME=/home/web_user", "LANG=C.UTF-8", "_=./this.program",
};

// Maps a host file status to the dirent d_type codes (2 character device, 4 directory, 8 regular,
// 10 symlink); anything else, including a status that could not be read, becomes 0 (unknown).
std::uint8_t direntType(const fs::file_status& status) {
  switch (status.type()) {
    case fs::file_type::directory: return 4;
    case fs::file_type::regular: return 8;
    case fs::file_type::symlink: return 10;
    case fs::file_type::character: return 2;
    default: return 0;
  }
}

// What a folder that exists only on the way to a mount looks like.
host::FileInfo virtualFolderInfo() {
  host::FileInfo info;
  // Read and search permission only, matching the read-only filesystem; the inode and link count
  // only need to be plausible.
  info.mode = host::kTypeDirectory | 0555;
  info.links = 2;
  info.inode = 1;
  return info;
}

}  // namespace

Sandbox::Sandbox(Options options) : options_(std::move(options)) {
  // Reserves slots 0 to 2 as unused entries, so fd numbers match vector indices and file() can
  // reject the standard streams with a single range check.
  files_.resize(kFirstFileFd);
}

Sandbox::~Sandbox() {
  for (OpenFile& f : files_) {
    // Directories and virtual folders have hostFd -1 and own no host descriptor, so only real
    // files are closed here.
    if (f.used && f.hostFd >= 0) host::closeFile(f.hostFd);
  }
  // The module instance exists only after instantiate(), so a sandbox destroyed before that has
  // nothing to free.
  if (instantiated_) Z_pdfium_free(&instance_);
}

// Order matters: the memory cap is applied after instantiation creates the memory, but before the
// module's constructors run, so any growth they cause already respects the limit.
void Sandbox::instantiate() {
  Z_pdfium_instantiate(&instance_, &env_, &wasi_);
  instantiated_ = true;
  // The limit is never set below the memory the module already has. Example: a 256 MiB limit gives
  // 4096 pages; with 256 initial pages this stays 4096, but with 5000 initial pages it would
  // become 5000.
  const std::uint64_t limitPages = std::max<std::uint64_t>(options_.memoryLimitBytes / kWasmPage, instance_.w2c_memory.pages);
  // Only ever lowers the module's declared maximum. For example, a declared 32768 pages and a
  // limit of 4096 leaves 4096.
  instance_.w2c_memory.max_pages = static_cast<std::uint32_t>(std::min<std::uint64_t>(instance_.w2c_memory.max_pages, limitPages));
  Z_pdfiumZ___wasm_call_ctors(&instance_);
}

// ---- memory helpers --------------------------------------------------------------------------

void Sandbox::put32(std::uint32_t address, std::uint32_t value) { std::memcpy(at(address), &value, 4); }
void Sandbox::put64(std::uint32_t address, std::uint64_t value) { std::memcpy(at(address), &value, 8); }

// Succeeds only if a NUL appears within max bytes of ptr and inside memory. Example: with memory
// size 1000 and ptr 990, only 10 bytes are scanned, so an unterminated tail fails instead of
// reading past the end.
bool Sandbox::readString(std::uint32_t ptr, std::string& out, std::size_t max) {
  const std::uint32_t size = instance_.w2c_memory.size;
  if (ptr >= size) return false;
  // Scanning max + 1 bytes lets a string of exactly max characters pass, because its terminator is
  // the extra byte.
  const std::size_t avail = std::min<std::size_t>(size - ptr, max + 1);
  const void* end = std::memchr(at(ptr), 0, avail);
  if (end == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(at(ptr)), static_cast<const std::uint8_t*>(end) - at(ptr));
  return true;
}

// ---- files -----------------------------------------------------------------------------------

Sandbox::OpenFile* Sandbox::file(std::int32_t fd) {
  // Returns null for the standard streams, for numbers outside the table and for closed slots. The
  // pointer refers into files_ and is invalidated when allocateFd grows the vector.
  if (fd < kFirstFileFd || fd >= static_cast<std::int32_t>(files_.size())) return nullptr;
  OpenFile& f = files_[static_cast<std::size_t>(fd)];
  return f.used ? &f : nullptr;
}

// Returns the lowest free number at or above `lowest` (never below 3), growing the table one slot
// at a time, or -EMFILE once 63 has been passed. The slot is not marked used here, so a caller
// that fails afterwards leaks nothing.
std::int32_t Sandbox::allocateFd(std::int32_t lowest) {
  for (std::int32_t fd = std::max(lowest, kFirstFileFd); fd < kMaxFiles; ++fd) {
    if (fd >= static_cast<std::int32_t>(files_.size())) files_.resize(static_cast<std::size_t>(fd) + 1);
    if (!files_[static_cast<std::size_t>(fd)].used) return fd;
  }
  return -kEMFILE;
}

// Turns a path relative to dirfd into an absolute engine path: absolute paths are only normalized,
// and relative ones are joined under "/" or under the directory's own engine path. An empty path
// means the directory itself, and only when allowEmpty is set.
std::int32_t Sandbox::enginePathAt(std::int32_t dirfd, const std::string& path, bool allowEmpty, std::string& out) {
  if (!path.empty() && path.front() == '/') {
    out = MountTable::normalize(path);
    return 0;
  }
  std::string base = "/";
  if (dirfd != kAtFdCwd) {
    OpenFile* dir = file(dirfd);
    if (dir == nullptr) return -kEBADF;
    if (path.empty()) {
      if (!allowEmpty) return -kENOENT;
      out = dir->enginePath;
      return 0;
    }
    // A relative path is only meaningful under a folder; a regular file as the base gives ENOTDIR,
    // following POSIX.
    if (!dir->isDir) return -kENOTDIR;
    base = dir->enginePath;
  } else if (path.empty()) {
    return -kENOENT;
  }
  out = MountTable::join(base, path);
  return 0;
}

std::int32_t Sandbox::openat(std::int32_t dirfd, std::uint32_t pathPtr, std::uint32_t flags) {
  std::string path;
  if (!readString(pathPtr, path)) return -kEFAULT;
  // O_RDONLY is 0, so any nonzero access mode asks for writing.
  if ((flags & kOAccessMode) != 0 || (flags & (kOCreate | kOTruncate | kOAppend)) != 0) return -kEROFS;
  std::string enginePath;
  if (std::int32_t err = enginePathAt(dirfd, path, false, enginePath); err != 0) return err;

  const bool noFollow = (flags & kONoFollow) != 0;
  // resolve() maps the engine path onto a host path inside a mount; O_NOFOLLOW makes it stop at a
  // symlink instead of following it.
  MountTable::Resolved resolved = options_.mounts.resolve(enginePath, !noFollow);
  if (resolved.error != 0) {
    std::vector<std::string> names;
    // A path that resolves to no mount may still be a folder that exists only on the way to one,
    // such as a parent of a mount point. isVirtualFolder also returns that folder's child names.
    if (!options_.mounts.isVirtualFolder(enginePath, &names)) return -guestErrno(resolved.error);
    // Virtual folders can only be opened for listing, so without O_DIRECTORY the open fails the
    // way opening a folder as a file would.
    if ((flags & kODirectory) == 0) return -kEISDIR;
    const std::int32_t fd = allocateFd(kFirstFileFd);
    if (fd < 0) return fd;
    OpenFile& f = files_[static_cast<std::size_t>(fd)];
    // The slot may hold a closed file's leftover state, so it is reset before being filled.
    f = OpenFile{};
    f.used = true;
    f.enginePath = enginePath;
    f.flags = flags;
    f.isDir = true;
    // A virtual folder has no host path to list, so its entries are filled in now and marked as
    // listed; getdents then only copies them out. An empty hostPath and hostFd -1 are also how
    // fstat recognizes it.
    f.listed = true;
    f.entries.push_back({".", 4});
    f.entries.push_back({"..", 4});
    for (std::string& name : names) f.entries.push_back({std::move(name), 4});
    return fd;
  }

  host::FileInfo info;
  // The type check uses the same follow setting as the resolution, so with O_NOFOLLOW a link at
  // the end of the path is seen as a link.
  if (int err = host::statPath(resolved.hostPath, !noFollow, info); err != 0) return -guestErrno(err);
  const std::uint32_t type = info.mode & host::kTypeMask;
  if (type == host::kTypeLink) return -kELOOP;  // only reachable with O_NOFOLLOW
  if ((flags & kODirectory) != 0 && type != host::kTypeDirectory) return -kENOTDIR;
  // Folders are opened to be listed; reading one as a file only yields errors later.
  if ((flags & kODirectory) == 0 && type == host::kTypeDirectory) return -kEISDIR;
  // Only plain files and folders: a FIFO, device or socket could block the engine or hand it
  // endless data.
  if (type != host::kTypeRegular && type != host::kTypeDirectory) return -kEACCES;

  const std::int32_t fd = allocateFd(kFirstFileFd);
  if (fd < 0) return fd;
  int hostFd = -1;  // folders are listed by path and need no descriptor
  std::uint64_t size = 0;
  if (type == host::kTypeRegular) {
    // The file is stat-ed again through the opened descriptor, so the recorded size belongs to
    // what was actually opened. That size is then fixed: fdRead never reads past it and fstat
    // reports it, even if the host file grows.
    hostFd = host::openForReading(resolved.hostPath);
    // openForReading reports failure as a negative host errno, hence the double negation.
    if (hostFd < 0) return -guestErrno(-hostFd);
    host::FileInfo opened;
    if (int err = host::statFile(hostFd, opened); err != 0) {
      host::closeFile(hostFd);
      return -guestErrno(err);
    }
    size = opened.size;
  }
  OpenFile& f = files_[static_cast<std::size_t>(fd)];
  f = OpenFile{};
  f.used = true;
  f.hostFd = hostFd;
  f.size = size;
  f.enginePath = enginePath;
  f.hostPath = resolved.hostPath;
  f.flags = flags;
  f.isDir = type == host::kTypeDirectory;
  return fd;
}

// Fills the module's 96-byte struct stat. The buffer is zeroed first, so every field not written
// below (the words between the link count and the size, and the padding after each nanosecond
// field) reads as 0. Times are 64-bit seconds followed by 32-bit nanoseconds.
std::int32_t Sandbox::writeStat(std::uint32_t buf, const host::FileInfo& info) {
  if (!inBounds(buf, 96)) return -kEFAULT;
  std::memset(at(buf), 0, 96);
  put32(buf + 0, static_cast<std::uint32_t>(info.device));
  put32(buf + 4, info.mode);
  put32(buf + 8, info.links);
  put64(buf + 24, info.size);
  // A fixed 4096-byte preferred I/O block size, whatever the host reports.
  put32(buf + 32, 4096);
  put32(buf + 36, static_cast<std::uint32_t>(info.blocks));
  put64(buf + 40, static_cast<std::uint64_t>(info.accessed));
  put32(buf + 48, info.accessedNs);
  put64(buf + 56, static_cast<std::uint64_t>(info.modified));
  put32(buf + 64, info.modifiedNs);
  put64(buf + 72, static_cast<std::uint64_t>(info.changed));
  put32(buf + 80, info.changedNs);
  put64(buf + 88, info.inode);
  return 0;
}

std::int32_t Sandbox::fstat(std::int32_t fd, std::uint32_t buf) {
  // The standard streams are described as read-only character devices, with no host lookup.
  if (fd >= 0 && fd < kFirstFileFd) {
    host::FileInfo terminal;
    terminal.mode = host::kTypeCharacter | 0444;
    return writeStat(buf, terminal);
  }
  OpenFile* f = file(fd);
  if (f == nullptr) return -kEBADF;
  // Only virtual folders have neither a host descriptor nor a host path.
  if (f->hostFd < 0 && f->hostPath.empty()) return writeStat(buf, virtualFolderInfo());
  host::FileInfo info;
  // Open files are stat-ed through their descriptor. Opened folders have none, so their path is
  // stat-ed again with links followed.
  const int err = f->hostFd >= 0 ? host::statFile(f->hostFd, info) : host::statPath(f->hostPath, true, info);
  if (err != 0) return -guestErrno(err);
  if (f->hostFd >= 0) info.size = f->size;  // the size reads are held to
  return writeStat(buf, info);
}

// Serves stat, lstat and fstatat. follow controls symlinks at the end of the path, and allowEmpty
// lets an empty path mean dirfd itself.
std::int32_t Sandbox::statPath(std::int32_t dirfd, std::uint32_t pathPtr, std::uint32_t buf, bool follow, bool allowEmpty) {
  std::string path;
  if (!readString(pathPtr, path)) return -kEFAULT;
  // With AT_EMPTY_PATH and a real descriptor, the open file is described directly; this also
  // covers virtual folders, which have no host path to resolve.
  if (path.empty() && allowEmpty && dirfd != kAtFdCwd) return fstat(dirfd, buf);
  std::string enginePath;
  if (std::int32_t err = enginePathAt(dirfd, path, allowEmpty, enginePath); err != 0) return err;
  MountTable::Resolved resolved = options_.mounts.resolve(enginePath, follow);
  if (resolved.error != 0) {
    // A path that resolves to no mount but leads to one is reported as a read-only folder.
    if (options_.mounts.isVirtualFolder(enginePath)) return writeStat(buf, virtualFolderInfo());
    return -guestErrno(resolved.error);
  }
  host::FileInfo info;
  if (int err = host::statPath(resolved.hostPath, follow, info); err != 0) return -guestErrno(err);
  return writeStat(buf, info);
}

// Every command is checked on descriptors 0 to 2 as well. Only duplication needs a real table
// entry, and the lock commands only need valid pointers.
std::int32_t Sandbox::fcntl(std::int32_t fd, std::int32_t cmd, std::uint32_t varargs) {
  OpenFile* f = file(fd);
  // The standard streams pass with f null, so every case below must handle f == nullptr.
  if (f == nullptr && !(fd >= 0 && fd < kFirstFileFd)) return -kEBADF;
  switch (cmd) {
    case 0:       // F_DUPFD
    case 1030: {  // F_DUPFD_CLOEXEC
      if (f == nullptr || !inBounds(varargs, 4)) return -kEINVAL;
      std::int32_t lowest;
      std::memcpy(&lowest, at(varargs), 4);
      // Like F_DUPFD, the argument is the lowest acceptable new number. allocateFd raises it to at
      // least 3, and from 64 up it yields EMFILE.
      if (lowest < 0) return -kEINVAL;
      const std::int32_t newFd = allocateFd(lowest);
      if (newFd < 0) return newFd;
      f = file(fd);  // allocateFd may have grown the table
      // Folders have no host descriptor, so their copy also gets -1. A real file gets its own
      // duplicated host descriptor, and both slots are closed independently.
      const int dup = f->hostFd < 0 ? -1 : host::duplicateFile(f->hostFd);
      if (dup < 0 && f->hostFd >= 0) return -guestErrno(-dup);
      // The copy takes the size limit, path, flags, folder entries and listing position. After
      // this the two listing positions move separately.
      OpenFile copy = *f;
      copy.hostFd = dup;
      files_[static_cast<std::size_t>(newFd)] = std::move(copy);
      return newFd;
    }
    case 1:  // F_GETFD
    case 2:  // F_SETFD
      return 0;
    case 3:  // F_GETFL
      return f != nullptr ? static_cast<std::int32_t>(f->flags) : 0;
    case 4:  // F_SETFL
      return 0;
    case 5:
    case 12: {  // F_GETLK: nothing is ever locked
      // varargs points at a word holding the address of the caller's lock structure; its first
      // 16-bit field, the lock type, is overwritten with the unlocked value.
      if (!inBounds(varargs, 4)) return -kEINVAL;
      std::uint32_t lockPtr;
      std::memcpy(&lockPtr, at(varargs), 4);
      if (!inBounds(lockPtr, 2)) return -kEFAULT;
      const std::int16_t unlocked = 2;
      std::memcpy(at(lockPtr), &unlocked, 2);
      return 0;
    }
    case 6:
    case 7:
    case 13:
    case 14:
      return 0;  // F_SETLK, F_SETLKW: read-only files need no locks
    default:
      return -kEINVAL;
  }
}

// Every valid descriptor, including the standard streams, answers ENOTTY, so terminal queries
// always report "not a terminal".
std::int32_t Sandbox::ioctl(std::int32_t fd) {
  if (file(fd) == nullptr && !(fd >= 0 && fd < kFirstFileFd)) return -kEBADF;
  return -kENOTTY;
}

// Writes fixed 280-byte records from the folder's current position until the next record would no
// longer fit in count bytes, and returns the number of bytes written (0 at the end of the
// listing). Example: count 1000 fits 3 records and returns 840.
std::int32_t Sandbox::getdents(std::int32_t fd, std::uint32_t dirp, std::uint32_t count) {
  OpenFile* f = file(fd);
  if (f == nullptr) return -kEBADF;
  if (!f->isDir) return -kENOTDIR;
  // Real folders are read from the host on the first call only. The snapshot, with "." and ".."
  // first, is then served from memory until the descriptor is closed.
  if (!f->listed) {
    f->entries.clear();
    f->entries.push_back({".", 4});
    f->entries.push_back({"..", 4});
    std::error_code ec;
    // An iteration error ends the listing quietly and keeps the entries gathered so far.
    for (fs::directory_iterator it(pathFromUtf8(f->hostPath), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = pathToUtf8(it->path().filename());
      // d_name holds 256 bytes including the NUL, so longer names are left out rather than cut
      // short.
      if (name.size() > 255) continue;
      std::error_code sec;
      // symlink_status describes a link itself rather than its target, so links are listed as type
      // 10; a status that cannot be read gives type 0.
      f->entries.push_back({std::move(name), direntType(it->symlink_status(sec))});
    }
    f->listed = true;
  }
  std::uint32_t written = 0;
  while (f->dirPos < f->entries.size() && written + kDirentSize <= count) {
    const std::uint32_t rec = dirp + written;
    if (!inBounds(rec, kDirentSize)) return -kEFAULT;
    const DirEntry& e = f->entries[f->dirPos];
    std::memset(at(rec), 0, kDirentSize);
    // d_off is the position after this record. fdSeek reports dirPos * 280 on the same scale, so
    // the two stay consistent.
    put64(rec, f->dirPos + 1);                         // d_ino: any non-zero number
    put64(rec + 8, (f->dirPos + 1) * kDirentSize);     // d_off
    const std::uint16_t reclen = kDirentSize;
    std::memcpy(at(rec + 16), &reclen, 2);
    *at(rec + 18) = e.type;
    std::memcpy(at(rec + 19), e.name.data(), e.name.size());
    written += kDirentSize;
    ++f->dirPos;
  }
  // If even one record does not fit, getdents64 reports EINVAL. Returning 0 here would falsely
  // signal the end of the listing.
  if (written == 0 && f->dirPos < f->entries.size()) return -kEINVAL;  // buffer too small
  return static_cast<std::int32_t>(written);
}

// Called by the imports that would modify files. It checks the descriptor only so that a bad one
// still gets EBADF, and otherwise always refuses with EROFS.
std::int32_t Sandbox::refuseWrite(std::int32_t fd) {
  if (fd != kAtFdCwd && file(fd) == nullptr && !(fd >= 0 && fd < kFirstFileFd)) return -kEBADF;
  return -kEROFS;
}

// A WASI import: errors come back as positive codes with 0 for success, unlike the negative
// returns of the __syscall_* imports. Each iovec is 8 bytes (pointer, then length) and they are
// filled in order.
std::uint32_t Sandbox::fdRead(std::int32_t fd, std::uint32_t iovs, std::uint32_t iovCount, std::uint32_t nreadPtr) {
  if (!inBounds(nreadPtr, 4)) return kEFAULT;
  // Standard input is always at end of file.
  if (fd == 0) {
    put32(nreadPtr, 0);
    return 0;
  }
  OpenFile* f = file(fd);
  if (f == nullptr) return kEBADF;
  if (f->isDir) return kEISDIR;
  // The count is widened to 64 bits so that a huge iovCount cannot wrap the byte length before the
  // bounds check.
  if (!inBounds(iovs, static_cast<std::uint64_t>(iovCount) * 8)) return kEFAULT;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < iovCount; ++i) {
    std::uint32_t ptr;
    std::uint32_t len;
    std::memcpy(&ptr, at(iovs + i * 8), 4);
    std::memcpy(&len, at(iovs + i * 8 + 4), 4);
    if (!inBounds(ptr, len)) return kEFAULT;
    if (len == 0) continue;
    // Reads are cut off at the size recorded when the file was opened.
    const long long n = host::readFileWithin(f->hostFd, at(ptr), len, f->size);
    if (n < 0) return static_cast<std::uint32_t>(guestErrno(static_cast<int>(-n)));
    total += static_cast<std::uint64_t>(n);
    // A short read means end of file or the size limit was reached, so the remaining iovecs are
    // left unfilled and the total so far is reported.
    if (static_cast<std::uint32_t>(n) < len) break;
  }
  put32(nreadPtr, static_cast<std::uint32_t>(total));
  return 0;
}

std::uint32_t Sandbox::fdWrite(std::int32_t fd, std::uint32_t iovs, std::uint32_t iovCount, std::uint32_t nwrittenPtr) {
  if (!inBounds(nwrittenPtr, 4)) return kEFAULT;
  // Standard output and error go nowhere; every other file is read-only.
  if (fd != 1 && fd != 2) return kEBADF;
  if (!inBounds(iovs, static_cast<std::uint64_t>(iovCount) * 8)) return kEFAULT;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < iovCount; ++i) {
    std::uint32_t len;
    std::memcpy(&len, at(iovs + i * 8 + 4), 4);
    // Output is thrown away but reported as fully written, so the module's stdio never retries or
    // reports an error.
    total += len;
  }
  put32(nwrittenPtr, static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)));
  return 0;
}

std::uint32_t Sandbox::fdSeek(std::int32_t fd, std::int64_t offset, std::uint32_t whence, std::uint32_t newOffsetPtr) {
  // The standard streams are not seekable.
  if (fd >= 0 && fd < kFirstFileFd) return kESPIPE;
  OpenFile* f = file(fd);
  if (f == nullptr) return kEBADF;
  if (!inBounds(newOffsetPtr, 8)) return kEFAULT;
  if (whence > 2) return kEINVAL;
  // For a folder, only a seek to 0 from the start rewinds the listing. Any other seek leaves the
  // position alone and just reports it, in the same units getdents uses for d_off.
  if (f->isDir) {
    if (offset == 0 && whence == 0) f->dirPos = 0;
    put64(newOffsetPtr, f->dirPos * kDirentSize);
    return 0;
  }
  // whence 0, 1 and 2 (set, current, end) are passed through unchanged.
  const long long pos = host::seekFile(f->hostFd, offset, static_cast<int>(whence));
  if (pos < 0) return static_cast<std::uint32_t>(guestErrno(static_cast<int>(-pos)));
  put64(newOffsetPtr, static_cast<std::uint64_t>(pos));
  return 0;
}

std::uint32_t Sandbox::fdClose(std::int32_t fd) {
  // Closing a standard stream succeeds without doing anything, so the stream stays usable.
  if (fd >= 0 && fd < kFirstFileFd) return 0;
  OpenFile* f = file(fd);
  if (f == nullptr) return kEBADF;
  if (f->hostFd >= 0) host::closeFile(f->hostFd);
  *f = OpenFile{};
  return 0;
}

// Nothing is ever written, so syncing succeeds for every valid descriptor.
std::uint32_t Sandbox::fdSync(std::int32_t fd) {
  if (fd >= 0 && fd < kFirstFileFd) return 0;
  return file(fd) != nullptr ? 0 : kEBADF;
}

// ---- environment, time, memory ---------------------------------------------------------------

std::uint32_t Sandbox::environSizes(std::uint32_t countPtr, std::uint32_t sizePtr) {
  // Reports the 7 fixed entries and their total length including each NUL, which the module uses
  // to size the buffers it passes to environGet.
  if (!inBounds(countPtr, 4) || !inBounds(sizePtr, 4)) return kEFAULT;
  std::uint32_t bytes = 0;
  for (const char* e : kEnvironment) bytes += static_cast<std::uint32_t>(std::strlen(e) + 1);
  put32(countPtr, static_cast<std::uint32_t>(std::size(kEnvironment)));
  put32(sizePtr, bytes);
  return 0;
}

// Packs the strings one after another into bufPtr and stores the address of each in the pointer
// array at environPtr.
std::uint32_t Sandbox::environGet(std::uint32_t environPtr, std::uint32_t bufPtr) {
  std::uint32_t offset = 0;
  std::uint32_t i = 0;
  for (const char* e : kEnvironment) {
    const std::uint32_t len = static_cast<std::uint32_t>(std::strlen(e) + 1);
    // The buffer end is computed in 64 bits so that an address near the top of memory cannot wrap
    // and pass the check.
    if (!inBounds(environPtr + i * 4, 4) || !inBounds(static_cast<std::uint64_t>(bufPtr) + offset, len)) return kEFAULT;
    put32(environPtr + i * 4, bufPtr + offset);
    std::memcpy(at(bufPtr + offset), e, len);
    offset += len;
    ++i;
  }
  return 0;
}

// Follows the emscripten_resize_heap contract: returns 1 if memory is at least requestedBytes
// afterwards and 0 if not. It never shrinks and never grows past the lower of 2 GiB and the cap
// set in instantiate().
std::uint32_t Sandbox::resizeHeap(std::uint32_t requestedBytes) {
  wasm_rt_memory_t& mem = memory();
  const std::uint64_t oldSize = mem.size;
  const std::uint64_t requested = requestedBytes;
  const std::uint64_t maxHeap = std::min<std::uint64_t>(kModuleMaxHeap, static_cast<std::uint64_t>(mem.max_pages) * kWasmPage);
  if (requested <= oldSize) return 1;
  if (requested > maxHeap) return 0;
  // Grow geometrically, as Emscripten's own runtime does, retrying smaller steps on failure.
  for (int cutDown = 1; cutDown <= 4; cutDown *= 2) {
    // Tries over-growth of 20%, then 10%, then 5%. Example: 16 MiB in use and 17 MiB requested
    // gives about 19.2 MiB, which is rounded up to 308 pages, so the memory grows by 52 pages.
    std::uint64_t overGrown = static_cast<std::uint64_t>(static_cast<double>(oldSize) * (1.0 + 0.2 / cutDown));
    // Over-growth is capped at a fixed amount above the request, so very large heaps do not jump
    // by a fifth of their size.
    overGrown = std::min<std::uint64_t>(overGrown, requested + 100663296ull);
    std::uint64_t newSize = std::max(requested, overGrown);
    newSize = (newSize + kWasmPage - 1) / kWasmPage * kWasmPage;
    newSize = std::min(newSize, maxHeap);
    const std::uint64_t pages = (newSize - oldSize + kWasmPage - 1) / kWasmPage;
    // wasm_rt_grow_memory returns UINT32_MAX on failure; the next, smaller step is then tried.
    if (wasm_rt_grow_memory(&mem, static_cast<std::uint32_t>(pages)) != UINT32_MAX) return 1;
  }
  return 0;
}

// Serves both _localtime_js and _gmtime_js. On a bad pointer or a failed conversion it returns
// without touching the module's struct.
void Sandbox::localtime(std::int64_t time, std::uint32_t tmPtr, bool utc) {
  if (!inBounds(tmPtr, 40)) return;
  std::tm tm{};
  long offsetEast = 0;
  if (!host::brokenDownTime(time, utc, tm, offsetEast)) return;
  // musl's struct tm for wasm32: nine ints, then a 32-bit tm_gmtoff.
  const std::int32_t fields[10] = {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon,
                                   tm.tm_year, tm.tm_wday, tm.tm_yday, tm.tm_isdst > 0 ? 1 : 0,
                                   static_cast<std::int32_t>(offsetEast)};
  // tm_isdst is normalized to 0 or 1, and the host offset east of UTC becomes tm_gmtoff.
  std::memcpy(at(tmPtr), fields, sizeof fields);
}

// Fills musl's timezone and daylight globals and two 17-byte zone names from the host's offsets in
// mid-January and mid-July.
void Sandbox::tzset(std::uint32_t timezonePtr, std::uint32_t daylightPtr, std::uint32_t stdNamePtr, std::uint32_t dstNamePtr) {
  if (!inBounds(timezonePtr, 4) || !inBounds(daylightPtr, 4) || !inBounds(stdNamePtr, 17) || !inBounds(dstNamePtr, 17)) return;
  // Offsets in minutes west of UTC in mid-January and mid-July of this year.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::tm today{};
  long ignored = 0;
  host::brokenDownTime(now, false, today, ignored);
  // Steps back tm_yday whole days to the same time of day near the start of the year, so days 14
  // and 195 below fall in mid-January and mid-July.
  const std::int64_t yearStart = now - static_cast<std::int64_t>(today.tm_yday) * 86400;
  auto offsetWest = [&](int dayOfYear) {
    std::tm tm{};
    long east = 0;
    host::brokenDownTime(yearStart + static_cast<std::int64_t>(dayOfYear) * 86400, false, tm, east);
    return static_cast<std::int32_t>(-east / 60);
  };
  const std::int32_t winter = offsetWest(14);
  const std::int32_t summer = offsetWest(195);
  // The larger offset west is standard time. Example: a zone at UTC+1 in winter and UTC+2 in
  // summer gives -60 and -120 minutes, so timezone is -3600 seconds and daylight is 1.
  put32(timezonePtr, static_cast<std::uint32_t>(std::max(winter, summer) * 60));
  put32(daylightPtr, winter != summer ? 1 : 0);
  auto zoneName = [](std::int32_t offset) {
    char name[17];
    const std::int32_t a = offset < 0 ? -offset : offset;
    // The sign is flipped to match the "minutes west" convention. In the example above, -60 gives
    // "UTC+0100" and -120 gives "UTC+0200".
    std::snprintf(name, sizeof name, "UTC%c%02d%02d", offset >= 0 ? '-' : '+', a / 60, a % 60);
    return std::string(name);
  };
  // In the northern hemisphere summer is further east, so winter is the standard time; south of
  // the equator the roles swap.
  const bool north = summer < winter;
  const std::string stdName = zoneName(north ? winter : summer);
  const std::string dstName = zoneName(north ? summer : winter);
  std::memset(at(stdNamePtr), 0, 17);
  std::memset(at(dstNamePtr), 0, 17);
  // At most 16 characters are copied; the zeroing above supplies the terminating NUL.
  std::memcpy(at(stdNamePtr), stdName.c_str(), std::min<std::size_t>(16, stdName.size()));
  std::memcpy(at(dstNamePtr), dstName.c_str(), std::min<std::size_t>(16, dstName.size()));
}

void Sandbox::memcpyInside(std::uint32_t dest, std::uint32_t src, std::uint32_t n) {
  // Both ranges must lie inside linear memory, or the module traps as a wasm out-of-bounds access
  // would. memmove allows the ranges to overlap.
  if (!inBounds(dest, n) || !inBounds(src, n)) wasm_rt_trap(WASM_RT_TRAP_OOB);
  std::memmove(at(dest), at(src), n);
}

}  // namespace quillan::pdf

// ---- the imports, as the translated module declares them ---------------------------------------
using quillan::pdf::InvokeFrame;
using quillan::pdf::Sandbox;
namespace wasm = quillan::pdf::wasm;

namespace {

// Brackets the work of one import so an interrupt is taken before it starts and never inside.
struct HostCall {
  HostCall() { wasm::enterHost(); }
  ~HostCall() { wasm::leaveHost(); }
};

template <class R, class... Args>
struct Signature {
  // Registers the wasm function type (all i32 parameters, plus one i32 result unless R is void) on
  // the first call. The static local caches the id for that signature from then on.
  static std::uint32_t typeId() {
    static const std::uint32_t id = [] {
      if constexpr (std::is_void_v<R>) {
        // The comma expression discards each parameter type and yields one WASM_RT_I32 per
        // argument.
        return wasm_rt_register_func_type(sizeof...(Args), 0, (static_cast<void>(sizeof(Args)), WASM_RT_I32)...);
      } else {
        return wasm_rt_register_func_type(sizeof...(Args), 1, (static_cast<void>(sizeof(Args)), WASM_RT_I32)..., WASM_RT_I32);
      }
    }();
    return id;
  }
};

// Calls entry `index` of the module's function table the way Emscripten's invoke_* wrappers do: a
// longjmp inside the callee comes back here, restores the module's stack pointer and reports it
// through setThrew(1, 0) to the module code that called setjmp.
template <class R, class... Args>
R invoke(Z_env_instance_t* env, std::uint32_t index, Args... args) {
  // Records the module's stack pointer before the call, so a longjmp that skips the callee's
  // frames can restore it.
  Sandbox& sb = *env->sandbox;
  Z_pdfium_instance_t* const inst = sb.instance();
  const std::uint32_t stackPointer = Z_pdfiumZ_emscripten_stack_get_current(inst);
  const wasm_rt_funcref_table_t& table = inst->w2c___indirect_function_table;
  std::uint32_t typeId;
  {
    // The first lookup registers the type under a lock: an interrupt must not land there.
    HostCall call;
    typeId = Signature<R, Args...>::typeId();
  }
  // A bad index, an empty slot or a type mismatch traps exactly as a call_indirect would, before
  // any call is made.
  if (index >= table.size || table.data[index].func == nullptr || table.data[index].func_type != typeId) {
    wasm_rt_trap(WASM_RT_TRAP_CALL_INDIRECT);
  }
  const wasm_rt_funcref_t entry = table.data[index];
  auto fn = reinterpret_cast<R (*)(void*, Args...)>(entry.func);

#if WASM_RT_USE_STACK_DEPTH_COUNT
  // The frames a longjmp skips never run their epilogue; their depth is given back below.
  const std::uint32_t callDepth = wasm_rt_call_stack_depth;
#endif
  // Frames are linked through invokeTop so that nested invokes form a stack, and
  // _emscripten_throw_longjmp always jumps to the innermost one.
  InvokeFrame frame;
  frame.previous = sb.invokeTop;
  sb.invokeTop = &frame;
  if (QUILLAN_WASM_SETJMP(frame.buf) == 0) {
    if constexpr (std::is_void_v<R>) {
      fn(entry.module_instance, args...);
      // The frame is unlinked on a normal return, so a later longjmp cannot land on a frame that
      // no longer exists.
      sb.invokeTop = frame.previous;
      return;
    } else {
      const R result = fn(entry.module_instance, args...);
      sb.invokeTop = frame.previous;
      return result;
    }
  }
  sb.invokeTop = frame.previous;
#if WASM_RT_USE_STACK_DEPTH_COUNT
  wasm_rt_call_stack_depth = callDepth;
#endif
  Z_pdfiumZ__emscripten_stack_restore(inst, stackPointer);
  // Tells the module's setjmp code that a longjmp arrived. Value-returning invokes then return 0,
  // which that code ignores once the flag is set.
  Z_pdfiumZ_setThrew(inst, 1, 0);
  if constexpr (!std::is_void_v<R>) return 0;
}

std::int64_t joinI64(std::uint32_t low, std::uint32_t high) {
  // Rebuilds a 64-bit argument passed as two i32 halves; for example, high 0xFFFFFFFF and low
  // 0xFFFFFFFF give -1.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

}  // namespace

extern "C" {

// The suffix gives the signature: the first letter is the result (i for i32, v for none) and each
// following i is one i32 argument of the table function at index i.
u32 Z_envZ_invoke_ii(Z_env_instance_t* e, u32 i, u32 a) { return invoke<u32>(e, i, a); }
u32 Z_envZ_invoke_iii(Z_env_instance_t* e, u32 i, u32 a, u32 b) { return invoke<u32>(e, i, a, b); }
u32 Z_envZ_invoke_iiii(Z_env_instance_t* e, u32 i, u32 a, u32 b, u32 c) { return invoke<u32>(e, i, a, b, c); }
u32 Z_envZ_invoke_iiiii(Z_env_instance_t* e, u32 i, u32 a, u32 b, u32 c, u32 d) { return invoke<u32>(e, i, a, b, c, d); }
void Z_envZ_invoke_v(Z_env_instance_t* e, u32 i) { invoke<void>(e, i); }
void Z_envZ_invoke_vi(Z_env_instance_t* e, u32 i, u32 a) { invoke<void>(e, i, a); }
void Z_envZ_invoke_vii(Z_env_instance_t* e, u32 i, u32 a, u32 b) { invoke<void>(e, i, a, b); }
void Z_envZ_invoke_viii(Z_env_instance_t* e, u32 i, u32 a, u32 b, u32 c) { invoke<void>(e, i, a, b, c); }
void Z_envZ_invoke_viiii(Z_env_instance_t* e, u32 i, u32 a, u32 b, u32 c, u32 d) { invoke<void>(e, i, a, b, c, d); }
void Z_envZ_invoke_viiiiiiiii(Z_env_instance_t* e, u32 i, u32 a, u32 b, u32 c, u32 d, u32 f, u32 g, u32 h, u32 j, u32 k) {
  invoke<void>(e, i, a, b, c, d, f, g, h, j, k);
}

void Z_envZ__emscripten_throw_longjmp(Z_env_instance_t* e) {
  // invokeTop is the innermost active invoke frame.
  InvokeFrame* frame = e->sandbox->invokeTop;
  if (frame == nullptr) wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);  // a longjmp with no setjmp to land on
  wasm::jumpBack(frame->buf);
}

// Aborts and failed assertions end the run with a trap, which unwinds out of the module instead of
// returning to it.
void Z_envZ__abort_js(Z_env_instance_t*) { wasm_rt_trap(static_cast<wasm_rt_trap_t>(wasm::kTrapAborted)); }

void Z_envZ___assert_fail(Z_env_instance_t*, u32, u32, u32, u32) {
  wasm_rt_trap(static_cast<wasm_rt_trap_t>(wasm::kTrapAborted));
}

void Z_envZ__emscripten_memcpy_js(Z_env_instance_t* e, u32 dest, u32 src, u32 n) {
  e->sandbox->memcpyInside(dest, src, n);
}

// Milliseconds since the epoch, with the microseconds kept as the fraction.
f64 Z_envZ_emscripten_date_now(Z_env_instance_t*) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<f64>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1000.0;
}

u32 Z_envZ_emscripten_resize_heap(Z_env_instance_t* e, u32 requested) {
  // Memory growth runs as host work, so an interrupt cannot land in the middle of a resize.
  HostCall call;
  return e->sandbox->resizeHeap(requested);
}

void Z_envZ__tzset_js(Z_env_instance_t* e, u32 timezone, u32 daylight, u32 stdName, u32 dstName) {
  HostCall call;
  e->sandbox->tzset(timezone, daylight, stdName, dstName);
}

void Z_envZ__localtime_js(Z_env_instance_t* e, u32 low, u32 high, u32 tm) {
  HostCall call;
  e->sandbox->localtime(joinI64(low, high), tm, false);
}

void Z_envZ__gmtime_js(Z_env_instance_t* e, u32 low, u32 high, u32 tm) {
  HostCall call;
  e->sandbox->localtime(joinI64(low, high), tm, true);
}

// The fourth argument, the mode for created files, is ignored because nothing can be created.
u32 Z_envZ___syscall_openat(Z_env_instance_t* e, u32 dirfd, u32 path, u32 flags, u32) {
  HostCall call;
  return static_cast<u32>(e->sandbox->openat(static_cast<std::int32_t>(dirfd), path, flags));
}

u32 Z_envZ___syscall_fcntl64(Z_env_instance_t* e, u32 fd, u32 cmd, u32 varargs) {
  HostCall call;
  return static_cast<u32>(e->sandbox->fcntl(static_cast<std::int32_t>(fd), static_cast<std::int32_t>(cmd), varargs));
}

u32 Z_envZ___syscall_ioctl(Z_env_instance_t* e, u32 fd, u32, u32) {
  HostCall call;
  return static_cast<u32>(e->sandbox->ioctl(static_cast<std::int32_t>(fd)));
}

u32 Z_envZ___syscall_fstat64(Z_env_instance_t* e, u32 fd, u32 buf) {
  HostCall call;
  return static_cast<u32>(e->sandbox->fstat(static_cast<std::int32_t>(fd), buf));
}

u32 Z_envZ___syscall_stat64(Z_env_instance_t* e, u32 path, u32 buf) {
  HostCall call;
  return static_cast<u32>(e->sandbox->statPath(-100, path, buf, true, false));
}

u32 Z_envZ___syscall_lstat64(Z_env_instance_t* e, u32 path, u32 buf) {
  HostCall call;
  return static_cast<u32>(e->sandbox->statPath(-100, path, buf, false, false));
}

u32 Z_envZ___syscall_newfstatat(Z_env_instance_t* e, u32 dirfd, u32 path, u32 buf, u32 flags) {
  HostCall call;
  // Flag 0x100 (AT_SYMLINK_NOFOLLOW) turns off following, and 0x1000 (AT_EMPTY_PATH) lets an empty
  // path mean dirfd itself.
  return static_cast<u32>(e->sandbox->statPath(static_cast<std::int32_t>(dirfd), path, buf,
                                               (flags & 0x100) == 0, (flags & 0x1000) != 0));
}

u32 Z_envZ___syscall_getdents64(Z_env_instance_t* e, u32 fd, u32 dirp, u32 count) {
  HostCall call;
  return static_cast<u32>(e->sandbox->getdents(static_cast<std::int32_t>(fd), dirp, count));
}

u32 Z_envZ___syscall_unlinkat(Z_env_instance_t* e, u32 dirfd, u32, u32) {
  HostCall call;
  return static_cast<u32>(e->sandbox->refuseWrite(static_cast<std::int32_t>(dirfd)));
}

// -69 is -EROFS in the module's numbering; removing a folder is always refused, without any
// lookup.
u32 Z_envZ___syscall_rmdir(Z_env_instance_t*, u32) { return static_cast<u32>(-69); }

u32 Z_envZ___syscall_ftruncate64(Z_env_instance_t* e, u32 fd, u32, u32) {
  HostCall call;
  return static_cast<u32>(e->sandbox->refuseWrite(static_cast<std::int32_t>(fd)));
}

// The wasi_snapshot_preview1 imports below return positive error codes, with 0 for success.
u32 Z_wasi_snapshot_preview1Z_fd_close(Z_wasi_snapshot_preview1_instance_t* w, u32 fd) {
  HostCall call;
  return w->sandbox->fdClose(static_cast<std::int32_t>(fd));
}

u32 Z_wasi_snapshot_preview1Z_fd_read(Z_wasi_snapshot_preview1_instance_t* w, u32 fd, u32 iovs, u32 count, u32 nread) {
  HostCall call;
  return w->sandbox->fdRead(static_cast<std::int32_t>(fd), iovs, count, nread);
}

u32 Z_wasi_snapshot_preview1Z_fd_write(Z_wasi_snapshot_preview1_instance_t* w, u32 fd, u32 iovs, u32 count, u32 nwritten) {
  HostCall call;
  return w->sandbox->fdWrite(static_cast<std::int32_t>(fd), iovs, count, nwritten);
}

u32 Z_wasi_snapshot_preview1Z_fd_seek(Z_wasi_snapshot_preview1_instance_t* w, u32 fd, u32 low, u32 high, u32 whence, u32 newOffset) {
  HostCall call;
  // The seek offset arrives as two 32-bit halves and is rejoined before use.
  return w->sandbox->fdSeek(static_cast<std::int32_t>(fd), joinI64(low, high), whence, newOffset);
}

u32 Z_wasi_snapshot_preview1Z_fd_sync(Z_wasi_snapshot_preview1_instance_t* w, u32 fd) {
  HostCall call;
  return w->sandbox->fdSync(static_cast<std::int32_t>(fd));
}

u32 Z_wasi_snapshot_preview1Z_environ_sizes_get(Z_wasi_snapshot_preview1_instance_t* w, u32 count, u32 size) {
  HostCall call;
  return w->sandbox->environSizes(count, size);
}

u32 Z_wasi_snapshot_preview1Z_environ_get(Z_wasi_snapshot_preview1_instance_t* w, u32 list, u32 buf) {
  HostCall call;
  return w->sandbox->environGet(list, buf);
}

}  // extern "C"
