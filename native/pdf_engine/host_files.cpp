/*
 * Provides the PDF engine's file calls (stat, open, read, seek, duplicate, close) over two kinds
 * of file: real files through the operating system, with Windows and POSIX branches, and byte
 * strings registered in memory under paths starting with kMemoryPrefix. Each public call first
 * picks the kind: paths by that prefix, descriptors by being at or above kMemoryFdBase. A
 * MemoryFileRegistration publishes a file under a numbered path while it lives; openForReading on
 * that path creates a MemoryPosition that readFile and seekFile advance and duplicateFile shares
 * under another descriptor. The stat calls return positive errno values, the others negated ones.
 */
#include "host_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillan::pdf::host {

#ifdef _WIN32

namespace {

// Converts in two passes, measuring then filling; invalid UTF-8 or empty input gives an empty
// string.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Maps Windows stat results onto POSIX-style modes: directories get r-x for all, regular files r--
// for all, anything else is reported as a character device; blocks are rounded up from size, so
// 1000 bytes give (1000 + 511) / 512 = 2.
void fill(const struct _stat64& st, FileInfo& info) {
  info.mode = (st.st_mode & _S_IFDIR) ? (kTypeDirectory | 0555) : (st.st_mode & _S_IFREG) ? (kTypeRegular | 0444)
                                                                                          : (kTypeCharacter | 0444);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.accessed = st.st_atime;
  info.modified = st.st_mtime;
  info.changed = st.st_ctime;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.links = static_cast<std::uint32_t>(st.st_nlink);
  info.blocks = (info.size + 511) / 512;
}

}  // namespace

// The follow-links flag is not used on this branch; _wstat64 serves both cases.
static int osStatPath(const std::string& path, bool, FileInfo& info) {
  const std::wstring wide = widen(path);
  // An empty conversion means the path was not valid UTF-8, reported as not found.
  if (wide.empty()) return ENOENT;
  struct _stat64 st;
  if (_wstat64(wide.c_str(), &st) != 0) return errno;
  fill(st, info);
  return 0;
}

static int osStatFile(int fd, FileInfo& info) {
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0) return errno;
  fill(st, info);
  return 0;
}

static int osOpenForReading(const std::string& path) {
  FileInfo info;
  // Stat returns a positive errno, negated here to match this function's negative error
  // convention.
  if (int err = osStatPath(path, true, info); err != 0) return -err;
  if ((info.mode & kTypeMask) == kTypeDirectory) return -EISDIR;
  if ((info.mode & kTypeMask) != kTypeRegular) return -EACCES;
  // Opens in binary mode and kept out of child processes, then checks the opened descriptor again
  // so a path swapped for something else between the two steps is refused.
  const int fd = _wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return -errno;
  if (osStatFile(fd, info) != 0 || (info.mode & kTypeMask) != kTypeRegular) {
    _close(fd);
    return -EACCES;
  }
  return fd;
}

static long long osReadFile(int fd, void* buffer, std::size_t size) {
  // _read takes an unsigned int count and returns int, so a request above INT_MAX becomes a short
  // read the caller must repeat.
  const unsigned int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<unsigned int>(size);
  const int n = _read(fd, buffer, chunk);
  return n < 0 ? -static_cast<long long>(errno) : n;
}

static long long osSeekFile(int fd, long long offset, int whence) {
  // whence 0 and 1 map to SEEK_SET and SEEK_CUR; any other value is taken as SEEK_END.
  const long long pos = _lseeki64(fd, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
  return pos < 0 ? -static_cast<long long>(errno) : pos;
}

static int osDuplicateFile(int fd) {
  const int copy = _dup(fd);
  return copy < 0 ? -errno : copy;
}

static void osCloseFile(int fd) { _close(fd); }

// The local offset is found by reading the local fields back as if they were UTC: local 10:00 for
// UTC 08:00 gives +7200 seconds.
bool brokenDownTime(std::int64_t seconds, bool utc, std::tm& out, long& offsetEast) {
  const __time64_t t = seconds;
  if ((utc ? _gmtime64_s(&out, &t) : _localtime64_s(&out, &t)) != 0) return false;
  offsetEast = utc ? 0 : static_cast<long>(_mkgmtime64(&out) - t);
  return true;
}

#else

namespace {

// Unlike the Windows branch this also fills the nanosecond parts and the inode; a 0644 regular
// file is reported as 0444.
void fill(const struct stat& st, FileInfo& info) {
  // The module sees read-only files: write permission bits are cleared.
  info.mode = static_cast<std::uint32_t>((st.st_mode & S_IFMT) | (st.st_mode & 0555));
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.accessed = st.st_atim.tv_sec;
  info.accessedNs = static_cast<std::uint32_t>(st.st_atim.tv_nsec);
  info.modified = st.st_mtim.tv_sec;
  info.modifiedNs = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  info.changed = st.st_ctim.tv_sec;
  info.changedNs = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.links = static_cast<std::uint32_t>(st.st_nlink);
  // Block count is taken from the system as reported rather than derived from the size.
  info.blocks = static_cast<std::uint64_t>(st.st_blocks);
}

}  // namespace

static int osStatPath(const std::string& path, bool followLinks, FileInfo& info) {
  struct stat st;
  // With followLinks false a symbolic link is described itself, not its target.
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
  fill(st, info);
  return 0;
}

static int osStatFile(int fd, FileInfo& info) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  fill(st, info);
  return 0;
}

static int osOpenForReading(const std::string& path) {
  // Look before opening: opening a FIFO would block and a device could hand out endless data.
  struct stat before;
  // lstat sees a symbolic link as one, so it is refused with ELOOP rather than followed.
  if (::lstat(path.c_str(), &before) != 0) return -errno;
  if (S_ISLNK(before.st_mode)) return -ELOOP;
  if (S_ISDIR(before.st_mode)) return -EISDIR;
  if (!S_ISREG(before.st_mode)) return -EACCES;
  // O_NONBLOCK keeps open from hanging if the path became a FIFO after the check, O_NOFOLLOW
  // refuses a link put in its place and O_NOCTTY keeps a terminal from becoming the controlling
  // one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return -errno;
  struct stat after;
  // Same inode and device prove the opened file is the one that was checked.
  if (::fstat(fd, &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev ||
      !S_ISREG(after.st_mode)) {
    ::close(fd);
    return -ENOENT;  // replaced while we looked at it
  }
  ::fcntl(fd, F_SETFL, 0);
  // The flags were cleared just above, so O_NONBLOCK is off and later reads wait for data as
  // usual.
  return fd;
}

static long long osReadFile(int fd, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    // A read interrupted by a signal is retried instead of being reported as an error.
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -static_cast<long long>(errno) : static_cast<long long>(n);
}

static long long osSeekFile(int fd, long long offset, int whence) {
  const off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
  return pos < 0 ? -static_cast<long long>(errno) : static_cast<long long>(pos);
}

static int osDuplicateFile(int fd) {
  // The copy is closed on exec, like the original opened with O_CLOEXEC.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? -errno : copy;
}

static void osCloseFile(int fd) { ::close(fd); }

bool brokenDownTime(std::int64_t seconds, bool utc, std::tm& out, long& offsetEast) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  if ((utc ? gmtime_r(&t, &out) : localtime_r(&t, &out)) == nullptr) return false;
  // tm_gmtoff already holds the offset east of UTC for the converted time.
  offsetEast = utc ? 0 : out.tm_gmtoff;
  return true;
}

#endif

// ---- files held in memory --------------------------------------------------------------------

namespace {

// Far above any descriptor a process is given (Linux caps them near 2^20, the C runtime on
// Windows near 2^13), so the two kinds never meet.
constexpr int kMemoryFdBase = 0x40000000;
// isMemoryPath tells memory paths apart by this prefix alone, including its leading 0x01 byte.
constexpr char kMemoryPrefix[] = "\x01memory:";

// Holding the file's shared_ptr keeps its bytes alive for open descriptors after its registration
// ends.
struct MemoryPosition {
  std::shared_ptr<const MemoryFile> file;
  std::uint64_t id = 0;
  std::uint64_t position = 0;  // shared by duplicated descriptors, as a system descriptor's is
};

// files maps registration ids to contents and open maps descriptors to positions; the one mutex
// guards both maps and both counters.
struct MemoryFiles {
  std::mutex mutex;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::shared_ptr<const MemoryFile>> files;
  int nextFd = kMemoryFdBase;
  std::map<int, std::shared_ptr<MemoryPosition>> open;
};

MemoryFiles& memoryFiles() {
  static MemoryFiles* files = new MemoryFiles();  // never destroyed: engines may outlive statics
  return *files;
}

// Negative error values fall below the base and go to the system branch.
bool isMemoryFd(int fd) { return fd >= kMemoryFdBase; }

std::shared_ptr<MemoryPosition> memoryFd(int fd) {
  MemoryFiles& m = memoryFiles();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.open.find(fd);
  return it == m.open.end() ? nullptr : it->second;
}

// Tries numbers from nextFd upward, wrapping from INT_MAX back to kMemoryFdBase and skipping ones
// still open; after 2^20 taken numbers in a row it gives up with -EMFILE.
int addMemoryFd(std::shared_ptr<MemoryPosition> position) {
  MemoryFiles& m = memoryFiles();
  std::lock_guard<std::mutex> lock(m.mutex);
  for (int tries = 0; tries < 1 << 20; ++tries) {
    const int fd = m.nextFd;
    m.nextFd = m.nextFd == INT_MAX ? kMemoryFdBase : m.nextFd + 1;
    if (m.open.emplace(fd, position).second) return fd;
  }
  return -EMFILE;
}

// Reports a read-only regular file whose inode is the registration id and whose three times are
// the file's modified time; null bytes count as size 0.
void fillMemory(const MemoryFile& file, std::uint64_t id, FileInfo& info) {
  info = FileInfo{};
  info.mode = kTypeRegular | 0444;
  info.size = file.bytes ? file.bytes->size() : 0;
  info.accessed = info.modified = info.changed = file.modified;
  info.accessedNs = info.modifiedNs = info.changedNs = file.modifiedNs;
  info.inode = id;
  info.device = 0;
  info.links = 1;
  info.blocks = (info.size + 511) / 512;
}

// The registered file a memory path names, or nothing.
std::shared_ptr<const MemoryFile> memoryFileAt(const std::string& path, std::uint64_t& id) {
  // Accepts 1 to 19 decimal digits after the prefix, so stoull cannot overflow: the largest,
  // 9999999999999999999, is below 2^64.
  const std::string digits = path.substr(sizeof kMemoryPrefix - 1);
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) return nullptr;
  id = std::stoull(digits);
  MemoryFiles& m = memoryFiles();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.files.find(id);
  return it == m.files.end() ? nullptr : it->second;
}

}  // namespace

// Ids come from a counter that only grows, so a path names one registration and is never given to
// another.
MemoryFileRegistration::MemoryFileRegistration(std::shared_ptr<const MemoryFile> file) {
  MemoryFiles& m = memoryFiles();
  std::lock_guard<std::mutex> lock(m.mutex);
  id_ = m.nextId++;
  m.files.emplace(id_, std::move(file));
  path_ = kMemoryPrefix + std::to_string(id_);
}

// Removing the entry stops new opens; descriptors already open keep their own reference to the
// file.
MemoryFileRegistration::~MemoryFileRegistration() {
  MemoryFiles& m = memoryFiles();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.files.erase(id_);
}

bool isMemoryPath(const std::string& path) { return path.rfind(kMemoryPrefix, 0) == 0; }

int statPath(const std::string& path, bool followLinks, FileInfo& info) {
  if (!isMemoryPath(path)) return osStatPath(path, followLinks, info);
  std::uint64_t id = 0;
  std::shared_ptr<const MemoryFile> file = memoryFileAt(path, id);
  // Unlike openForReading, a missing memory file is a positive errno here.
  if (!file) return ENOENT;
  fillMemory(*file, id, info);
  return 0;
}

int statFile(int fd, FileInfo& info) {
  if (!isMemoryFd(fd)) return osStatFile(fd, info);
  std::shared_ptr<MemoryPosition> open = memoryFd(fd);
  if (!open) return EBADF;
  fillMemory(*open->file, open->id, info);
  return 0;
}

int openForReading(const std::string& path) {
  if (!isMemoryPath(path)) return osOpenForReading(path);
  auto position = std::make_shared<MemoryPosition>();
  position->file = memoryFileAt(path, position->id);
  if (!position->file) return -ENOENT;
  return addMemoryFd(std::move(position));
}

long long readFile(int fd, void* buffer, std::size_t size) {
  if (!isMemoryFd(fd)) return osReadFile(fd, buffer, size);
  std::shared_ptr<MemoryPosition> open = memoryFd(fd);
  if (!open) return -EBADF;
  const std::string& bytes = *open->file->bytes;
  // A position at or past the end reads as end of file; seeking beyond the end is allowed.
  if (open->position >= bytes.size()) return 0;
  // Copies what remains up to size: a 10-byte file at position 8 asked for 5 gives 2.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size() - open->position));
  std::memcpy(buffer, bytes.data() + open->position, n);
  open->position += n;
  return static_cast<long long>(n);
}

long long seekFile(int fd, long long offset, int whence) {
  if (!isMemoryFd(fd)) return osSeekFile(fd, offset, whence);
  std::shared_ptr<MemoryPosition> open = memoryFd(fd);
  if (!open) return -EBADF;
  const long long base = whence == 0 ? 0
                         : whence == 1 ? static_cast<long long>(open->position)
                                       : static_cast<long long>(open->file->bytes->size());
  // Refuses a result that would overflow long long or land before the start.
  if ((offset > 0 && base > LLONG_MAX - offset) || base + offset < 0) return -EINVAL;
  open->position = static_cast<std::uint64_t>(base + offset);
  return static_cast<long long>(open->position);
}

int duplicateFile(int fd) {
  if (!isMemoryFd(fd)) return osDuplicateFile(fd);
  std::shared_ptr<MemoryPosition> open = memoryFd(fd);
  if (!open) return -EBADF;
  // The new descriptor shares the same MemoryPosition, so reads through either advance both.
  return addMemoryFd(std::move(open));
}

void closeFile(int fd) {
  if (!isMemoryFd(fd)) {
    osCloseFile(fd);
    return;
  }
  MemoryFiles& m = memoryFiles();
  std::lock_guard<std::mutex> lock(m.mutex);
  // Only this descriptor is dropped; its position lives on while a duplicate still holds it.
  m.open.erase(fd);
}

// Reads at most up to fileSize from the current position, found by a zero seek from the current
// position; fileSize 100 at position 90 asked for 50 reads 10.
long long readFileWithin(int fd, void* buffer, std::size_t size, std::uint64_t fileSize) {
  const long long position = seekFile(fd, 0, 1);
  if (position < 0) return position;
  const auto at = static_cast<std::uint64_t>(position);
  if (at >= fileSize || size == 0) return 0;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, fileSize - at));
  const long long n = readFile(fd, buffer, wanted);
  // Nothing read before the stated end means the file is shorter than fileSize, reported as -EIO
  // rather than end of file.
  if (n == 0) return -EIO;
  return n;
}

}  // namespace quillan::pdf::host
