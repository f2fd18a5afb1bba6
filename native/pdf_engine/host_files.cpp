#include "host_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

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

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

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

int statPath(const std::string& path, bool, FileInfo& info) {
  const std::wstring wide = widen(path);
  if (wide.empty()) return ENOENT;
  struct _stat64 st;
  if (_wstat64(wide.c_str(), &st) != 0) return errno;
  fill(st, info);
  return 0;
}

int statFile(int fd, FileInfo& info) {
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0) return errno;
  fill(st, info);
  return 0;
}

int openForReading(const std::string& path) {
  FileInfo info;
  if (int err = statPath(path, true, info); err != 0) return -err;
  if ((info.mode & kTypeMask) == kTypeDirectory) return -EISDIR;
  if ((info.mode & kTypeMask) != kTypeRegular) return -EACCES;
  const int fd = _wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return -errno;
  if (statFile(fd, info) != 0 || (info.mode & kTypeMask) != kTypeRegular) {
    _close(fd);
    return -EACCES;
  }
  return fd;
}

long long readFile(int fd, void* buffer, std::size_t size) {
  const unsigned int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<unsigned int>(size);
  const int n = _read(fd, buffer, chunk);
  return n < 0 ? -static_cast<long long>(errno) : n;
}

long long seekFile(int fd, long long offset, int whence) {
  const long long pos = _lseeki64(fd, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
  return pos < 0 ? -static_cast<long long>(errno) : pos;
}

int duplicateFile(int fd) {
  const int copy = _dup(fd);
  return copy < 0 ? -errno : copy;
}

void closeFile(int fd) { _close(fd); }

bool brokenDownTime(std::int64_t seconds, bool utc, std::tm& out, long& offsetEast) {
  const __time64_t t = seconds;
  if ((utc ? _gmtime64_s(&out, &t) : _localtime64_s(&out, &t)) != 0) return false;
  offsetEast = utc ? 0 : static_cast<long>(_mkgmtime64(&out) - t);
  return true;
}

#else

namespace {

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
  info.blocks = static_cast<std::uint64_t>(st.st_blocks);
}

}  // namespace

int statPath(const std::string& path, bool followLinks, FileInfo& info) {
  struct stat st;
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
  fill(st, info);
  return 0;
}

int statFile(int fd, FileInfo& info) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  fill(st, info);
  return 0;
}

int openForReading(const std::string& path) {
  // Look before opening: opening a FIFO would block and a device could hand out endless data.
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) return -errno;
  if (S_ISLNK(before.st_mode)) return -ELOOP;
  if (S_ISDIR(before.st_mode)) return -EISDIR;
  if (!S_ISREG(before.st_mode)) return -EACCES;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return -errno;
  struct stat after;
  if (::fstat(fd, &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev ||
      !S_ISREG(after.st_mode)) {
    ::close(fd);
    return -ENOENT;  // replaced while we looked at it
  }
  ::fcntl(fd, F_SETFL, 0);
  return fd;
}

long long readFile(int fd, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -static_cast<long long>(errno) : static_cast<long long>(n);
}

long long seekFile(int fd, long long offset, int whence) {
  const off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
  return pos < 0 ? -static_cast<long long>(errno) : static_cast<long long>(pos);
}

int duplicateFile(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? -errno : copy;
}

void closeFile(int fd) { ::close(fd); }

bool brokenDownTime(std::int64_t seconds, bool utc, std::tm& out, long& offsetEast) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  if ((utc ? gmtime_r(&t, &out) : localtime_r(&t, &out)) == nullptr) return false;
  offsetEast = utc ? 0 : out.tm_gmtoff;
  return true;
}

#endif

long long readFileWithin(int fd, void* buffer, std::size_t size, std::uint64_t fileSize) {
  const long long position = seekFile(fd, 0, 1);
  if (position < 0) return position;
  const auto at = static_cast<std::uint64_t>(position);
  if (at >= fileSize || size == 0) return 0;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, fileSize - at));
  const long long n = readFile(fd, buffer, wanted);
  if (n == 0) return -EIO;
  return n;
}

}  // namespace quillan::pdf::host
