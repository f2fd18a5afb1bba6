// The few host file and clock calls the sandbox's imports need, for POSIX and Windows. Paths are
// UTF-8; errors are host errno values (ENOENT, EACCES, ...).
//
// Besides files on disk these reach files the host holds in memory (the document an engine is
// given): each has a host path of its own, which no path of the file system can be, and its
// descriptors are numbers no system descriptor takes.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace quillan::pdf::host {

// File type bits, in the POSIX numbering the module also uses.
inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeDirectory = 0040000;
inline constexpr std::uint32_t kTypeRegular = 0100000;
inline constexpr std::uint32_t kTypeLink = 0120000;
inline constexpr std::uint32_t kTypeCharacter = 0020000;

struct FileInfo {
  std::uint32_t mode = 0;  // type bits and permission bits
  std::uint64_t size = 0;
  std::int64_t accessed = 0, modified = 0, changed = 0;  // seconds since 1970
  std::uint32_t accessedNs = 0, modifiedNs = 0, changedNs = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  std::uint32_t links = 1;
  std::uint64_t blocks = 0;
};

// A read-only file held in host memory.
struct MemoryFile {
  std::shared_ptr<const std::string> bytes;
  std::int64_t modified = 0;  // seconds since 1970
  std::uint32_t modifiedNs = 0;
};

// Keeps a memory file reachable under path() until it is destroyed; descriptors opened meanwhile
// keep its bytes until they are closed.
class MemoryFileRegistration {
 public:
  explicit MemoryFileRegistration(std::shared_ptr<const MemoryFile> file);
  ~MemoryFileRegistration();
  MemoryFileRegistration(const MemoryFileRegistration&) = delete;
  MemoryFileRegistration& operator=(const MemoryFileRegistration&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::uint64_t id_;
  std::string path_;
};

// Whether a host path names a memory file (registered or not).
bool isMemoryPath(const std::string& path);

// 0 or an errno value. Without followLinks a link is described itself.
int statPath(const std::string& path, bool followLinks, FileInfo& info);
int statFile(int fd, FileInfo& info);

// Opens a regular file for reading: a descriptor, or -errno. Anything else (a folder, a device, a
// FIFO, something replaced while it was checked) is refused.
int openForReading(const std::string& path);
// Bytes read (0 at the end), or -errno.
long long readFile(int fd, void* buffer, std::size_t size);
// Reads from the current position without going past `fileSize`, the size the file had when it was
// opened: bytes read, 0 at that size, -EIO when the file ends before it (it was cut short while
// open), or -errno. A file that grows while open reads as it was; one that shrinks is an error
// rather than a shorter file than the engine was told.
long long readFileWithin(int fd, void* buffer, std::size_t size, std::uint64_t fileSize);
// The new position, or -errno. whence: 0 start, 1 current, 2 end.
long long seekFile(int fd, long long offset, int whence);
// A second descriptor for the same open file, or -errno.
int duplicateFile(int fd);
void closeFile(int fd);

// Broken-down local (or UTC) time and the local offset from UTC in seconds east.
bool brokenDownTime(std::int64_t seconds, bool utc, std::tm& out, long& offsetEast);

}  // namespace quillan::pdf::host
