// A channel between copies of the program started by the same user on the same machine: a Unix
// socket in an owner-only folder (POSIX) or a named pipe whose name carries the user's SID and
// session (Windows). Both ends check that the other end is the same user: the server refuses a
// peer of another user (SO_PEERCRED; on Windows the pipe's access list names the user alone and
// remote clients are rejected), and the client checks the server it reached (the socket's owner,
// or the pipe server process's token user) so that nobody can stand in for the running copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillan::platform {

// The channel's address for this user and `appId`, after making sure its folder exists and is
// the user's alone. POSIX: "<$XDG_RUNTIME_DIR>/<appId>/instance.sock", or where XDG_RUNTIME_DIR
// is not set "<local data folder>/quillan/run/instance.sock"; the folder is created with mode
// 0700 and refused when it is a link, not owned by the user or open to others. Windows:
// "\\.\pipe\<appId>-<user SID>-<session id>". Empty with `error` on failure.
std::string localChannelAddress(const std::string& appId, std::string* error = nullptr);
#ifndef _WIN32
// The same for a given folder (tests): `folder` must be the user's own, mode 0700.
std::string localChannelAddressIn(const std::string& folder, std::string* error = nullptr);
#endif

// One connection; closed by the destructor.
class ChannelConnection {
 public:
  ChannelConnection() = default;
  explicit ChannelConnection(std::intptr_t handle) : handle_(handle) {}
  ~ChannelConnection();
  ChannelConnection(ChannelConnection&& other) noexcept;
  ChannelConnection& operator=(ChannelConnection&& other) noexcept;
  ChannelConnection(const ChannelConnection&) = delete;
  ChannelConnection& operator=(const ChannelConnection&) = delete;

  bool isOpen() const { return handle_ != kClosed; }
  // Writes all of `size` bytes within `timeoutMs`; false on failure or timeout.
  bool writeAll(const void* data, std::size_t size, int timeoutMs);
  // Reads exactly `size` bytes within `timeoutMs`; false on failure, end or timeout.
  bool readExact(void* data, std::size_t size, int timeoutMs);
  void close();

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
};

// Connects to the running copy's channel. Fails (with `error`) when nobody listens, when the
// server is not this user or when the connection takes longer than `timeoutMs`. `serverPid`
// receives the server's process id where the system tells it (for handing over the foreground).
ChannelConnection connectLocalChannel(const std::string& address, int timeoutMs, std::string* error = nullptr,
                                      std::uint64_t* serverPid = nullptr);

// The listening end. Only the copy that holds the instance lock may listen: a leftover socket
// of a copy that crashed is replaced.
class ChannelListener {
 public:
  ChannelListener() = default;
  ~ChannelListener();
  ChannelListener(const ChannelListener&) = delete;
  ChannelListener& operator=(const ChannelListener&) = delete;

  bool listen(const std::string& address, std::string* error = nullptr);
  // Waits for the next connection of this user. A peer of another user is closed at once and
  // counted in `refused` (when given); the wait goes on. Returns a closed connection once
  // stop() was called or the listener failed.
  ChannelConnection accept(std::atomic<int>* refused = nullptr);
  // Wakes accept() for good; safe from another thread.
  void stop();

 private:
  std::string address_;
  std::intptr_t handle_ = -1;  // POSIX: the listening socket; Windows: unused
  std::intptr_t wake_[2] = {-1, -1};  // POSIX: a pipe that wakes accept; Windows: an event
  bool stopped_ = false;
};

// The program's arguments as UTF-8 text, without the program's name. POSIX: argv as given;
// Windows: the wide command line (argv there is in the ANSI code page and loses characters).
std::vector<std::string> programArguments(int argc, char** argv);

// Lets the process `pid` take the foreground (Windows: AllowSetForegroundWindow), so that the
// running copy may raise its window when a second start asks it to. Elsewhere nothing.
void allowForeground(std::uint64_t pid);

}  // namespace quillan::platform
