/*
 * Implements the single-copy handshake. A later start turns its arguments into a HandOver and
 * frames it as a four-byte little-endian length followed by JSON. The running copy's server reads
 * one frame per connection on its own thread, checks it with decodeHandOver and writes back a
 * one-byte reply saying whether its receiver took it. HandOverInbox holds messages until a
 * receiver is attached, and HandOverBatch groups files that arrive close together.
 * takeLockOrHandOver alternates between the lock and the channel until one of them works or the
 * budget runs out.
 */
#include "shell/instance_channel.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "common/fs_path.h"
#include "platform/platform.h"

namespace quillan {

namespace {

// 4u << 20 is 4,194,304 bytes; a header announcing more is dropped before any buffer is sized from
// it.
constexpr std::uint32_t kMaxMessage = 4u << 20;  // thousands of long paths; nothing near a real limit
constexpr int kIoTimeoutMs = 3000;
constexpr char kTaken = 'A';
constexpr char kDeclined = 'N';

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a local "file://" address, or "" when it is none.
std::string localFileUrlPath(const std::string& url) {
  constexpr std::string_view scheme = "file://";
  // The scheme is matched without regard to case, and an address that is only the scheme counts as
  // no file.
  if (url.size() <= scheme.size() || !std::equal(scheme.begin(), scheme.end(), url.begin(),
                                                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    return {};
  }
  std::string rest = url.substr(scheme.size());
  if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/') return {};  // another host's file
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // An escape is decoded only when two hex digits follow it: "a%20b" becomes "a b", while "%zz"
    // or a trailing "a%2" stay as written.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      int hi = hexValue(rest[i + 1]);
      int lo = hexValue(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        path.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    path.push_back(rest[i]);
  }
  if (path.find('\0') != std::string::npos) return {};
#ifdef _WIN32
  // file:///C:/folder/file.pdf
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
#endif
  return path;
}

// Little-endian: 300 is written as 0x2C, 0x01, 0x00, 0x00, and readLength reads the bytes back in
// the same order.
void putLength(std::string& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

std::uint32_t readLength(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

StartArguments parseStartArguments(const std::vector<std::string>& args, const std::string& workingFolder) {
  StartArguments out;
  // Options are recognised only before "--"; after it, "--hidden" or "-x" is taken as a path.
  bool options = true;
  for (const std::string& arg : args) {
    if (arg.empty()) continue;
    if (options && arg == "--") {
      options = false;
      continue;
    }
    if (options && arg == "--hidden") {
      out.hidden = true;
      continue;
    }
    if (options && arg[0] == '-') {
      out.unknownOptions.push_back(arg);
      continue;
    }
    std::string path = arg;
    // A local file address becomes its decoded path; any other text containing "://" is dropped,
    // and plain text is used as a path.
    if (std::string fromUrl = localFileUrlPath(arg); !fromUrl.empty()) {
      path = fromUrl;
    } else if (arg.find("://") != std::string::npos) {
      continue;  // a web address or another host's file: nothing on this machine
    }
    std::filesystem::path p = toFsPath(path);
    // A relative path is joined to the working folder, so "doc.pdf" started in "/home/u" gives
    // "/home/u/doc.pdf". When no working folder is known, the path is dropped.
    if (!p.is_absolute()) {
      if (workingFolder.empty()) continue;
      p = toFsPath(workingFolder) / p;
    }
    // The path is normalised before the duplicate check, so "a/./b.pdf" and "a/b.pdf" count once,
    // in order of first appearance.
    std::string absolute = fromFsPath(p.lexically_normal().make_preferred());
    if (std::find(out.files.begin(), out.files.end(), absolute) == out.files.end()) out.files.push_back(absolute);
  }
  return out;
}

StartArguments startArguments(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  return parseStartArguments(platform::programArguments(argc, argv), ec ? std::string() : fromFsPath(here));
}

std::string encodeHandOver(const HandOver& message) {
  nlohmann::json body{{"files", message.files}, {"show", message.showWindow}};
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  putLength(out, static_cast<std::uint32_t>(text.size()));
  out += text;
  return out;
}

bool decodeHandOver(const std::string& bytes, HandOver& out) {
  if (bytes.size() < 4) return false;
  const std::uint32_t n = readLength(reinterpret_cast<const unsigned char*>(bytes.data()));
  // The header must match the remaining byte count exactly; extra or missing bytes reject the
  // message.
  if (n > kMaxMessage || bytes.size() != 4 + static_cast<std::size_t>(n)) return false;
  // With exceptions turned off, bad JSON parses to a discarded value, which the object check then
  // rejects.
  nlohmann::json body = nlohmann::json::parse(bytes.begin() + 4, bytes.end(), nullptr, false);
  if (!body.is_object()) return false;
  auto files = body.find("files");
  auto show = body.find("show");
  if (files == body.end() || !files->is_array() || show == body.end() || !show->is_boolean()) return false;
  HandOver message;
  for (const auto& f : *files) {
    // One bad entry rejects the whole message, and out is assigned only after every check has
    // passed.
    if (!f.is_string()) return false;
    std::string path = f.get<std::string>();
    // The running copy trusts nothing it is sent: only absolute paths without NULs are files.
    if (path.empty() || path.find('\0') != std::string::npos || !toFsPath(path).is_absolute()) return false;
    message.files.push_back(std::move(path));
  }
  message.showWindow = show->get<bool>();
  out = std::move(message);
  return true;
}

void HandOverBatch::add(const std::vector<std::string>& files, Clock::time_point now) {
  bool added = false;
  for (const std::string& f : files) {
    if (std::find(files_.begin(), files_.end(), f) != files_.end()) continue;
    // first_ is set only when the batch goes from empty to holding a file, so the longest wait
    // counts from that file.
    if (files_.empty()) first_ = now;
    files_.push_back(f);
    added = true;
  }
  // A call that brings only files already waiting leaves last_ alone, so it does not push the
  // quiet deadline back.
  if (added) last_ = now;
}

// For example, a first file at 0 ms and another at 400 ms give min(900, 3000) = 900 ms. Files
// arriving every 400 ms keep moving the quiet time, but the batch is still due by 3000 ms.
HandOverBatch::Clock::time_point HandOverBatch::dueAt() const { return std::min(last_ + kQuiet, first_ + kLongest); }

std::vector<std::string> HandOverBatch::take() {
  std::vector<std::string> out;
  out.swap(files_);
  return out;
}

bool HandOverInbox::receive(HandOver message) {
  std::lock_guard lock(mutex_);
  if (target_) return target_(std::move(message));
  // A held message is answered as taken at once, before any window exists.
  held_.push_back(std::move(message));
  return true;
}

void HandOverInbox::attach(Receiver target) {
  std::lock_guard lock(mutex_);
  target_ = std::move(target);
  // The target runs under the mutex, in arrival order; its answers for held messages are dropped
  // because those were already answered.
  for (HandOver& message : held_) target_(std::move(message));
  held_.clear();
}

InstanceServer::~InstanceServer() { stop(); }

bool InstanceServer::start(const std::string& address, Receiver receive, std::string* error) {
  if (!listener_.listen(address, error)) return false;
  receive_ = std::move(receive);
  thread_ = std::thread([this] { run(); });
  return true;
}

void InstanceServer::stop() {
  listener_.stop();
  if (thread_.joinable()) thread_.join();
}

void InstanceServer::run() {
  for (;;) {
    // A connection that is not open ends the loop, and with it the thread.
    platform::ChannelConnection connection = listener_.accept(&refused_);
    if (!connection.isOpen()) return;
    unsigned char header[4];
    // A peer that sends a short header, an oversized length or a short body within kIoTimeoutMs is
    // dropped with no reply.
    if (!connection.readExact(header, sizeof(header), kIoTimeoutMs)) continue;
    const std::uint32_t n = readLength(header);
    if (n > kMaxMessage) continue;
    std::string bytes(reinterpret_cast<const char*>(header), sizeof(header));
    bytes.resize(4 + static_cast<std::size_t>(n));
    // A zero length skips the body read; the empty text then fails decoding and is declined.
    if (n > 0 && !connection.readExact(bytes.data() + 4, n, kIoTimeoutMs)) continue;
    HandOver message;
    const bool taken = decodeHandOver(bytes, message) && receive_ && receive_(std::move(message));
    const char answer = taken ? kTaken : kDeclined;
    connection.writeAll(&answer, 1, kIoTimeoutMs);
  }
}

HandOverResult sendHandOver(const std::string& address, const HandOver& message, int timeoutMs, std::string* error) {
  std::uint64_t serverPid = 0;
  platform::ChannelConnection connection = platform::connectLocalChannel(address, timeoutMs, error, &serverPid);
  if (!connection.isOpen()) return HandOverResult::NoAnswer;
  // Windows lets only the foreground process give the foreground away; this start has it.
  if (message.showWindow) platform::allowForeground(serverPid);
  const std::string bytes = encodeHandOver(message);
  char answer = 0;
  // A failed or timed-out write or read is reported as NoAnswer, the same as no listener, so the
  // caller retries.
  if (!connection.writeAll(bytes.data(), bytes.size(), timeoutMs) || !connection.readExact(&answer, 1, timeoutMs)) {
    if (error) *error = "the running copy did not answer";
    return HandOverResult::NoAnswer;
  }
  if (answer != kTaken) {
    if (error) *error = "the running copy is not taking files now";
    return HandOverResult::NoAnswer;
  }
  return HandOverResult::Delivered;
}

InstanceDecision takeLockOrHandOver(const std::function<std::intptr_t()>& tryLock, const std::string& address,
                                    const HandOver& message, std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + budget;
  InstanceDecision decision;
  for (;;) {
    decision.lock = tryLock();
    // Taken, or not to be taken at all (no other copy holds it; waiting would not help).
    if (decision.lock != kLockHeldByAnother) return decision;
    // A lock that cannot be taken at all says nothing of another copy: nobody to hand over to.
    if (decision.lock == platform::kLockFailed) return decision;
    if (address.empty()) {
      decision.error = "another copy is running and no channel to it could be set up";
      return decision;
    }
    // Each attempt's timeout is what remains of the budget, clamped to 200 to 3000 ms. With 5000
    // ms left it is 3000; with 50 ms left or the deadline past, it is 200, so a last attempt may
    // run past the budget.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<long long>(left, 200, 3000));
    if (sendHandOver(address, message, timeout, &decision.error) == HandOverResult::Delivered) {
      // lock still holds kLockHeldByAnother here, which lets the caller tell a delivery apart from
      // a start that is to run.
      decision.delivered = true;
      decision.error.clear();
      return decision;
    }
    // When the budget is spent, decision returns the held-lock value and the last send's error.
    if (Clock::now() >= deadline) return decision;
    // Held and nobody listening: the running copy is starting up or leaving. Look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace quillan
