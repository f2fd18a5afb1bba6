/*
 * Implements a per-user local channel on Windows using named pipes. The address combines an app
 * id, the user's SID text and the session id. The listener creates each pipe instance with an
 * access list naming only this user. It accepts one client per instance and drops clients running
 * as another user. Clients connect the same way and reject a server that is not this user's.
 * Connection reads and writes are overlapped I/O split into 64 KiB chunks under one deadline.
 * listen must succeed before accept, and stop wakes a pending accept through a manual-reset event.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <chrono>
#include <utility>

#include "platform/local_channel.h"

namespace quillan::platform {

namespace {

// Two passes: the first call measures the UTF-16 length and the second fills the buffer. A failed
// conversion (n of 0) yields an empty string, not an error.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Same two-pass scheme as widen, from UTF-16 to UTF-8.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Produces "what: message". If the system has no text for the code, the message is "error <code>".
// Trailing CR, LF and spaces are trimmed so the text fits on one line.
std::string systemText(const std::string& what, DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : L"error " + std::to_wstring(code);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return what + ": " + narrow(text);
}

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Closes on destruction. Null and INVALID_HANDLE_VALUE both mean nothing to close, since different
// Win32 calls fail with different values.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// The token user's SID of a process (of this one when `process` is null).
bool processUserSid(HANDLE process, std::vector<BYTE>& sid) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process ? process : ::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  Handle owned(token);
  // Queried with no buffer only to learn the size; a size of 0 means the token could not be read.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(user)) return false;
  DWORD length = ::GetLengthSid(user);
  // The SID points into `buffer`, which is freed on return, so its bytes are copied out.
  sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + length);
  return true;
}

bool currentUserSidText(std::wstring& out) {
  std::vector<BYTE> sid;
  if (!processUserSid(nullptr, sid)) return false;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid.data(), &text)) return false;
  out = text;
  ::LocalFree(text);
  return true;
}

// Whether the process `pid` runs as this user.
bool processIsThisUser(ULONG pid) {
  // Any failure to open the process or read either SID answers false: an unknown owner counts as a
  // stranger.
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.h) return false;
  std::vector<BYTE> theirs, ours;
  if (!processUserSid(process.h, theirs) || !processUserSid(nullptr, ours)) return false;
  return ::EqualSid(theirs.data(), ours.data()) != FALSE;
}

using Clock = std::chrono::steady_clock;

// A past deadline clamps to 0, so the waits that use it become immediate checks.
DWORD msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<DWORD>(left);
}

// Runs one overlapped read or write to its end or the deadline (then it is cancelled).
bool overlappedTransfer(HANDLE pipe, bool write, char* data, DWORD size, DWORD& done, Clock::time_point deadline) {
  OVERLAPPED ov{};
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.h) return false;
  ov.hEvent = event.h;
  BOOL ok = write ? ::WriteFile(pipe, data, size, nullptr, &ov) : ::ReadFile(pipe, data, size, nullptr, &ov);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
  // On timeout the I/O is cancelled and then waited on with TRUE. `ov` and the caller's buffer
  // must stay valid until the kernel has finished with them.
  if (::WaitForSingleObject(event.h, msLeft(deadline)) != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &ov);
    ::GetOverlappedResult(pipe, &ov, &done, TRUE);
    return false;
  }
  // A completion of zero bytes counts as failure, so the callers' loops cannot spin without
  // progress (e.g. a read at a closed peer).
  return ::GetOverlappedResult(pipe, &ov, &done, FALSE) != FALSE && done > 0;
}

// The pipe's security: a protected access list that names this user alone.
struct PipeSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{};
  // Allocated by ConvertStringSecurityDescriptorToSecurityDescriptorW, hence LocalFree.
  // `attributes` points into it, so this object must outlive the pipe creation that uses it.
  ~PipeSecurity() {
    if (descriptor) ::LocalFree(descriptor);
  }
  bool make(std::string* error) {
    std::wstring sid;
    if (!currentUserSidText(sid)) {
      setError(error, systemText("the user's SID", ::GetLastError()));
      return false;
    }
    std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      setError(error, systemText("the channel's access list", ::GetLastError()));
      return false;
    }
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    // The pipe handle is not inherited by child processes.
    attributes.bInheritHandle = FALSE;
    return true;
  }
};

HANDLE createPipeInstance(const std::wstring& name, bool first, std::string* error) {
  PipeSecurity security;
  if (!security.make(error)) return INVALID_HANDLE_VALUE;
  // The first instance must be ours: if the name exists already someone else made it, and a
  // client would be talking to them.
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  // The 64 KiB buffers match the chunk size of writeAll and readExact. The pipe rejects remote
  // clients. On failure the result is INVALID_HANDLE_VALUE and `error` holds the text.
  HANDLE pipe = ::CreateNamedPipeW(name.c_str(), openMode,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, &security.attributes);
  if (pipe == INVALID_HANDLE_VALUE) setError(error, systemText("create the channel " + narrow(name), ::GetLastError()));
  return pipe;
}

}  // namespace

std::string localChannelAddress(const std::string& appId, std::string* error) {
  std::wstring sid;
  if (!currentUserSidText(sid)) {
    setError(error, systemText("the user's SID", ::GetLastError()));
    return {};
  }
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
    setError(error, systemText("the session id", ::GetLastError()));
    return {};
  }
  // Example: appId "app" in session 1 gives "\\.\pipe\app-<SID text>-1". The same user in another
  // session gets a different channel. Failures return an empty string.
  return "\\\\.\\pipe\\" + appId + "-" + narrow(sid) + "-" + std::to_string(session);
}

ChannelConnection::~ChannelConnection() { close(); }

// `other` is left closed so that its destructor does not close the same handle again.
ChannelConnection::ChannelConnection(ChannelConnection&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

ChannelConnection& ChannelConnection::operator=(ChannelConnection&& other) noexcept {
  if (this != &other) {
    // The current handle is closed first so it does not leak; the self check keeps a self-move
    // from closing its own handle.
    close();
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

void ChannelConnection::close() {
  if (handle_ != kClosed) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kClosed;
}

bool ChannelConnection::writeAll(const void* data, std::size_t size, int timeoutMs) {
  if (!isOpen()) return false;
  // One deadline covers the whole transfer, not each chunk. With timeoutMs 1000, all chunks share
  // that one second. After a false return, part of the data may already have been written.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(size > 65536 ? 65536 : size);
    DWORD done = 0;
    if (!overlappedTransfer(reinterpret_cast<HANDLE>(handle_), true, const_cast<char*>(p), chunk, done, deadline)) {
      return false;
    }
    // Advances by what actually completed, which can be less than the chunk.
    p += done;
    size -= done;
  }
  return true;
}

bool ChannelConnection::readExact(void* data, std::size_t size, int timeoutMs) {
  if (!isOpen()) return false;
  // Mirrors writeAll. A peer that closes mid-read makes overlappedTransfer fail, because zero
  // bytes arrived.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char* p = static_cast<char*>(data);
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(size > 65536 ? 65536 : size);
    DWORD done = 0;
    if (!overlappedTransfer(reinterpret_cast<HANDLE>(handle_), false, p, chunk, done, deadline)) return false;
    p += done;
    size -= done;
  }
  return true;
}

ChannelConnection connectLocalChannel(const std::string& address, int timeoutMs, std::string* error,
                                      std::uint64_t* serverPid) {
  const std::wstring name = widen(address);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification only: the server may learn who connects but cannot act as this user.
    pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    DWORD code = ::GetLastError();
    // Only "all instances busy" is retried while time remains. Any other error, such as no pipe of
    // that name, fails at once.
    if (code != ERROR_PIPE_BUSY || msLeft(deadline) == 0) {
      setError(error, systemText("connect " + address, code));
      return {};
    }
    ::WaitNamedPipeW(name.c_str(), msLeft(deadline) > 0 ? msLeft(deadline) : 1);
  }
  // Owns the pipe from here on, so the early return below closes it.
  ChannelConnection connection(reinterpret_cast<std::intptr_t>(pipe));
  // Anyone may create a pipe of any name: the server must be this user's own program.
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid) || !processIsThisUser(pid)) {
    setError(error, "the program serving " + address + " is not this user's");
    return {};
  }
  // Written only after the owner check has passed.
  if (serverPid) *serverPid = pid;
  return connection;
}

ChannelListener::~ChannelListener() {
  // Closes the pending pipe instance and the stop event.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  if (wake_[0] != -1) ::CloseHandle(reinterpret_cast<HANDLE>(wake_[0]));
}

bool ChannelListener::listen(const std::string& address, std::string* error) {
  // Manual reset: once stop sets it, it stays set, so a wait begun later still sees it.
  HANDLE stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stopEvent) {
    setError(error, systemText("create an event", ::GetLastError()));
    return false;
  }
  wake_[0] = reinterpret_cast<std::intptr_t>(stopEvent);
  // If the pipe fails, the event stays in wake_[0] and the destructor closes it.
  HANDLE pipe = createPipeInstance(widen(address), true, error);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<std::intptr_t>(pipe);
  address_ = address;
  return true;
}

// Each round uses one pipe instance. It creates one if the last was handed out, waits for a client
// or for stop, and gives the instance to a ChannelConnection. Stop or any failure returns a closed
// connection. Refused clients are counted and the loop goes on.
ChannelConnection ChannelListener::accept(std::atomic<int>* refused) {
  const HANDLE stopEvent = reinterpret_cast<HANDLE>(wake_[0]);
  for (;;) {
    if (stopped_ || !stopEvent) return {};
    if (handle_ == -1) {
      HANDLE next = createPipeInstance(widen(address_), false, nullptr);
      if (next == INVALID_HANDLE_VALUE) return {};
      handle_ = reinterpret_cast<std::intptr_t>(next);
    }
    HANDLE pipe = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED ov{};
    Handle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected.h) return {};
    ov.hEvent = connected.h;
    bool ready = false;
    if (::ConnectNamedPipe(pipe, &ov)) {
      ready = true;
    } else {
      DWORD code = ::GetLastError();
      // A client connected between creation and this call; that still counts as connected.
      if (code == ERROR_PIPE_CONNECTED) {
        ready = true;
      } else if (code == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connected.h, stopEvent};
        DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // Covers the stop event and a failed wait. The connect is cancelled and waited for before
        // `ov` and its event go out of scope. The instance stays in handle_ for the destructor.
        if (which != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe, &ov);
          DWORD ignored = 0;
          ::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
          stopped_ = true;
          return {};
        }
        DWORD ignored = 0;
        // Any other error from ConnectNamedPipe leaves ready false. The instance is then dropped
        // and a fresh one is made.
        ready = ::GetOverlappedResult(pipe, &ov, &ignored, FALSE) != FALSE;
      }
    }
    // This instance now belongs to the connection (or is dropped); the next wait makes another.
    handle_ = -1;
    // Wrapping it here means every `continue` below closes the instance.
    ChannelConnection connection(reinterpret_cast<std::intptr_t>(pipe));
    if (!ready) continue;
    ULONG clientPid = 0;
    // Mirrors the server check in connectLocalChannel: a client of another user is refused.
    if (!::GetNamedPipeClientProcessId(pipe, &clientPid) || !processIsThisUser(clientPid)) {
      if (refused) ++*refused;
      continue;
    }
    return connection;
  }
}

void ChannelListener::stop() {
  // A pending accept wakes, cancels its connect and marks the listener stopped. If no accept is
  // waiting yet, the event stays set, so the next one returns at once.
  if (wake_[0] != -1) ::SetEvent(reinterpret_cast<HANDLE>(wake_[0]));
}

// argc and argv are ignored: the wide command line is parsed again so that non-ANSI arguments come
// out intact as UTF-8. Element 0, the program, is skipped. The result is empty if parsing fails.
std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!args) return out;
  for (int i = 1; i < count; ++i) out.push_back(narrow(args[i]));
  ::LocalFree(args);
  return out;
}

void allowForeground(std::uint64_t pid) {
  // A pid of 0 is ignored. Otherwise the process with that id may bring its window to the front.
  if (pid != 0) ::AllowSetForegroundWindow(static_cast<DWORD>(pid));
}

}  // namespace quillan::platform
