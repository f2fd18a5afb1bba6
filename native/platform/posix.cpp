#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillan::platform {

namespace {
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}
std::string home() { return envOr("HOME"); }
}  // namespace

std::string localAppDataDir() {
  if (auto x = envOr("XDG_DATA_HOME"); !x.empty()) return x;
  if (auto h = home(); !h.empty()) return h + "/.local/share";
  return {};
}

std::string roamingAppDataDir() {
  if (auto x = envOr("XDG_CONFIG_HOME"); !x.empty()) return x;
  if (auto h = home(); !h.empty()) return h + "/.config";
  return {};
}

std::string tempDir() {
  if (auto t = envOr("TMPDIR"); !t.empty()) return t;
  return "/tmp";
}

bool makeDirs(const std::string& path, unsigned mode, std::string* error) {
  if (path.empty()) {
    if (error) *error = "empty folder path";
    return false;
  }
  std::string cur;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty()) {
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        if (error) *error = "mkdir " + cur + ": " + std::strerror(errno);
        return false;
      }
    }
    i = next + 1;
  }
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

std::intptr_t acquireFirstByteLock(const std::string& path) {
  // POSIX grants an exclusive record lock only on a descriptor open for writing, so the file
  // is opened read-write here; its content is still never read or written. An open file
  // description lock belongs to this descriptor and is dropped by the kernel when the process
  // ends, so a file left by a crashed copy never blocks.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
#ifdef F_OFD_SETLK
  int rc = ::fcntl(fd, F_OFD_SETLK, &fl);
#else
  int rc = ::fcntl(fd, F_SETLK, &fl);
#endif
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void releaseLock(std::intptr_t handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

ExclusiveWrite writeFileExclusive(const std::string& path, const char* data, std::size_t size,
                                  unsigned mode, bool flush) {
  ExclusiveWrite r;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) {
      r.result = CreateResult::Exists;
    } else {
      r.result = CreateResult::Failed;
      r.error = std::strerror(errno);
    }
    return r;
  }
  r.created = true;
  std::string writeError;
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
  if (flush && writeError.empty() && ::fsync(fd) != 0) writeError = std::strerror(errno);
  std::string closeError;
  if (::close(fd) != 0) closeError = std::strerror(errno);
  if (writeError.empty() && closeError.empty()) {
    r.result = CreateResult::Created;
    return r;
  }
  r.error = writeError;
  if (!closeError.empty()) r.error += (r.error.empty() ? "" : "\n") + closeError;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) r.removeError = std::strerror(errno);
  r.result = CreateResult::Failed;
  return r;
}

CreateResult moveFile(const std::string& from, const std::string& to, bool replace, std::string* error) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) == 0) return CreateResult::Created;
    if (error) *error = "rename " + from + " " + to + ": " + std::strerror(errno);
    return CreateResult::Failed;
  }
  // Renaming without replacing publishes the file in one step where the file system offers it;
  // a hard link does the same on the others that have links.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return CreateResult::Created;
  int e = errno;
  if (e == EEXIST) return CreateResult::Exists;
  if (e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return CreateResult::Created;
    }
    e = errno;
    if (e == EEXIST) return CreateResult::Exists;
    if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS || e == EMLINK) {
      // Neither (FAT drives, some network shares): claim the name with an exclusive empty file,
      // then rename over that claim, so a name someone else holds is still never replaced.
      int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        e = errno;
        if (e == EEXIST) return CreateResult::Exists;
      } else {
        ::close(fd);
        if (::rename(from.c_str(), to.c_str()) == 0) return CreateResult::Created;
        e = errno;
        ::unlink(to.c_str());
      }
    }
  }
  if (error) *error = "rename " + from + " " + to + ": " + std::strerror(e);
  return CreateResult::Failed;
}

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

bool revealWithExplorer(const std::string&, std::string*) { return false; }

}  // namespace quillan::platform
