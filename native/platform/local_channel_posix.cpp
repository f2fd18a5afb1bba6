/*
 * Implements the POSIX local channel on a Unix socket. The socket lives in a folder checked to be
 * a real folder owned by this user with no group or other access. Both ends then compare the
 * peer's uid from SO_PEERCRED with their own. Every socket is non-blocking, so reads, writes and
 * connects loop with poll against one deadline per call. The listener's accept waits on the socket
 * and on a self-pipe, which stop() writes to from another thread; listen() must succeed before
 * accept() does anything.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/local_channel.h"
#include "platform/platform.h"

namespace quillan::platform {

namespace {

// Reads errno when called, so it must come straight after the failing call.
std::string sysText(const std::string& what) { return what + ": " + std::strerror(errno); }

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// A folder that only this user can enter: a real folder (not a link), owned by the user, with no
// access for group or others. A runtime folder handed to us by the session is checked the same way.
bool ownedPrivateFolder(const std::string& folder, std::string* error) {
  struct stat st {};
  // lstat does not follow links, so a link to a private folder fails the S_ISDIR check below
  // instead of being trusted.
  if (::lstat(folder.c_str(), &st) != 0) {
    setError(error, sysText("stat " + folder));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    setError(error, folder + " is not a folder");
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    setError(error, folder + " belongs to another user");
    return false;
  }
  // 077 keeps only the group and other permission bits: mode 0755 gives 055 and is refused, 0700
  // gives 0 and passes.
  if ((st.st_mode & 077) != 0) {
    setError(error, folder + " is open to other users");
    return false;
  }
  return true;
}

bool makePrivateFolder(const std::string& folder, std::string* error) {
  // An existing entry is accepted here only because ownedPrivateFolder then checks it, so a link
  // or another user's folder made first is still refused.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    setError(error, sysText("mkdir " + folder));
    return false;
  }
  return ownedPrivateFolder(folder, error);
}

using Clock = std::chrono::steady_clock;

// Clamps a passed deadline to 0, because a negative timeout would make poll wait forever.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; true when ready.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    struct pollfd p {fd, events, 0};
    // After EINTR the loop recomputes the time left from the same deadline, so interruptions never
    // stretch the total wait. A result above 0 also covers POLLERR and POLLHUP, which the caller's
    // next send or recv then reports.
    int rc = ::poll(&p, 1, msLeft(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool peerUid(int fd, uid_t& uid) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  // A returned length other than sizeof(ucred) counts as failure, so uid is set only from a full
  // record.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  uid = cred.uid;
  return true;
}

bool fillAddress(const std::string& path, sockaddr_un& addr, std::string* error) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, which the memset leaves in place, hence >=. An
  // empty path is refused too.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    setError(error, "the channel's path is too long: " + path);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace

std::string localChannelAddressIn(const std::string& folder, std::string* error) {
  if (!ownedPrivateFolder(folder, error)) return {};
  std::string path = folder + "/instance.sock";
  sockaddr_un addr{};
  // The address is filled only to check that the path fits; the structure is discarded.
  if (!fillAddress(path, addr, error)) return {};
  return path;
}

std::string localChannelAddress(const std::string& appId, std::string* error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  // A relative XDG_RUNTIME_DIR is ignored and the local data folder is used instead.
  if (runtime && *runtime == '/') {
    // The session's runtime folder is the user's own (0700) and goes away at log-out.
    if (!ownedPrivateFolder(runtime, error)) return {};
    folder = std::string(runtime) + "/" + appId;
  } else {
    // Never the shared temporary folder: anyone could have made the name there first.
    std::string data = localAppDataDir();
    if (data.empty()) {
      setError(error, "neither XDG_RUNTIME_DIR nor a home folder is set");
      return {};
    }
    if (!makeDirs(data + "/quillan", 0700, error)) return {};
    folder = data + "/quillan/run";
  }
  if (!makePrivateFolder(folder, error)) return {};
  return localChannelAddressIn(folder, error);
}

ChannelConnection::~ChannelConnection() { close(); }

// The source is left kClosed so its destructor does not close the moved descriptor.
ChannelConnection::ChannelConnection(ChannelConnection&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

ChannelConnection& ChannelConnection::operator=(ChannelConnection&& other) noexcept {
  // Without the self-check, close() would drop the descriptor before it is taken back from itself.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

void ChannelConnection::close() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

bool ChannelConnection::writeAll(const void* data, std::size_t size, int timeoutMs) {
  if (!isOpen()) return false;
  const int fd = static_cast<int>(handle_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_DONTWAIT keeps each send from blocking, and MSG_NOSIGNAL turns a closed peer into an
    // EPIPE failure instead of SIGPIPE. A zero timeout still tries once and fails as soon as the
    // send would block.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

bool ChannelConnection::readExact(void* data, std::size_t size, int timeoutMs) {
  if (!isOpen()) return false;
  const int fd = static_cast<int>(handle_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char* p = static_cast<char*>(data);
  while (size > 0) {
    // Bytes already received stay in `data` when the call fails part way.
    ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;  // the other end closed
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, deadline)) continue;
    return false;
  }
  return true;
}

ChannelConnection connectLocalChannel(const std::string& address, int timeoutMs, std::string* error,
                                      std::uint64_t* serverPid) {
  sockaddr_un addr{};
  if (!fillAddress(address, addr, error)) return {};
  // Non-blocking, so connect can return EINPROGRESS and be bounded by the deadline. From the next
  // line on, `connection` owns fd, so every early return closes it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    setError(error, sysText("socket"));
    return {};
  }
  ChannelConnection connection(fd);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // A full backlog makes a non-blocking Unix socket say EAGAIN; the copy is busy, try later.
    if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) {
      setError(error, sysText("connect " + address));
      return {};
    }
    int soError = 0;
    socklen_t len = sizeof(soError);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
      // The deferred connect error from SO_ERROR is put into errno so sysText reports it.
      errno = soError;
      setError(error, sysText("connect " + address));
      return {};
    }
  }
  // The server must be this user too, not someone who got a socket into the folder some other way.
  uid_t uid = 0;
  if (!peerUid(fd, uid) || uid != ::geteuid()) {
    setError(error, "the program listening at " + address + " belongs to another user");
    return {};
  }
  if (serverPid) {
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    // A second SO_PEERCRED query; `serverPid` is left unchanged if it fails.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) *serverPid = static_cast<std::uint64_t>(cred.pid);
  }
  return connection;
}

ChannelListener::~ChannelListener() {
  // The name is unlinked only when listen() got as far as storing handle_.
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    // Only the copy that listened removes the name; a later copy would have replaced it anyway.
    ::unlink(address_.c_str());
  }
  for (std::intptr_t& fd : wake_) {
    if (fd >= 0) ::close(static_cast<int>(fd));
    fd = -1;
  }
}

bool ChannelListener::listen(const std::string& address, std::string* error) {
  sockaddr_un addr{};
  if (!fillAddress(address, addr, error)) return false;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    setError(error, sysText("pipe"));
    return false;
  }
  // The pipe is stored before the socket exists, so a later failure leaves it for the destructor
  // to close.
  wake_[0] = pipeFds[0];
  wake_[1] = pipeFds[1];
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    setError(error, sysText("socket"));
    return false;
  }
  // The caller holds the instance lock, so a socket left at the name belongs to a copy that ended.
  ::unlink(address.c_str());
  // Created owner-only: the folder already keeps others out, this is the second wall.
  const mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  // The backlog is 16 pending connections; a failed bind or listen closes the socket and leaves
  // handle_ at -1.
  if (rc != 0 || ::listen(fd, 16) != 0) {
    setError(error, sysText("listen at " + address));
    ::close(fd);
    return false;
  }
  handle_ = fd;
  address_ = address;
  return true;
}

ChannelConnection ChannelListener::accept(std::atomic<int>* refused) {
  if (handle_ < 0) return {};
  for (;;) {
    struct pollfd p[2] = {{static_cast<int>(handle_), POLLIN, 0}, {static_cast<int>(wake_[0]), POLLIN, 0}};
    // Waits with no timeout. Nothing ever reads the wake pipe, so once stop() wrote to it every
    // later accept returns a closed connection at once.
    int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (p[1].revents != 0) return {};  // stopped
    int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The listening socket is non-blocking, so a connection that vanished between poll and
      // accept4 gives EAGAIN or ECONNABORTED and the wait goes on.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EWOULDBLOCK) continue;
      return {};
    }
    ChannelConnection connection(fd);
    uid_t uid = 0;
    if (!peerUid(fd, uid) || uid != ::geteuid()) {
      if (refused) ++*refused;
      continue;  // closed by the connection's destructor, unread
    }
    return connection;
  }
}

void ChannelListener::stop() {
  // One byte is enough to make the pipe readable. A failed write is ignored: a full pipe is
  // readable already.
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(static_cast<int>(wake_[1]), &byte, 1);
  }
}

std::vector<std::string> programArguments(int argc, char** argv) {
  std::vector<std::string> out;
  // Skips argv[0]. A null argv gives an empty list, and null entries are skipped.
  for (int i = 1; i < argc && argv; ++i) {
    if (argv[i]) out.emplace_back(argv[i]);
  }
  return out;
}

// Does nothing on POSIX.
void allowForeground(std::uint64_t) {}

}  // namespace quillan::platform
