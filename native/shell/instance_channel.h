// One running copy per user, and what a second start hands over to it.
//
// The first copy takes the instance lock, then listens on the user's local channel. A later
// start with files (the file manager's "Open with", one process per file from Explorer) or
// without (a second click on the launcher) finds the lock held and sends its files to the
// running copy over the channel; the running copy acknowledges once it has taken them, and the
// later start ends with status 0. The lock is taken before the engine starts and let go only
// after the event loop drained, so there are moments when it is held and nobody listens (the
// first copy still starting, or already leaving): the later start retries for a while and, if the
// lock frees meanwhile, takes it and becomes the running copy itself with its own files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_channel.h"

namespace quillan {

// What the program was started with. Files are made absolute against the working folder (a
// later start may run in another folder than the running copy); "file://" addresses of local
// files are read as paths. Anything else starting with "-" is an unknown option, reported and
// otherwise ignored; "--" ends the options.
struct StartArguments {
  std::vector<std::string> files;
  bool hidden = false;  // --hidden: start in the tray (autostart)
  std::vector<std::string> unknownOptions;
};
StartArguments parseStartArguments(const std::vector<std::string>& args, const std::string& workingFolder);
// The same for this process's own arguments and working folder.
StartArguments startArguments(int argc, char** argv);

// What travels over the channel: the files and whether to show the window.
struct HandOver {
  std::vector<std::string> files;
  bool showWindow = true;
};
std::string encodeHandOver(const HandOver& message);
// False for anything that is not a well-formed message (then `out` is untouched).
bool decodeHandOver(const std::string& bytes, HandOver& out);

// Files that arrive within a moment of each other are one addition: a batch is due once no new
// file came for `quiet`, or `longest` after its first file whatever still comes.
class HandOverBatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::milliseconds kLongest{3000};

  // Adds files (a file already waiting is not added twice).
  void add(const std::vector<std::string>& files, Clock::time_point now);
  bool empty() const { return files_.empty(); }
  // When the batch is due (meaningless while empty).
  Clock::time_point dueAt() const;
  bool due(Clock::time_point now) const { return !empty() && now >= dueAt(); }
  // The waiting files in their order of arrival; the batch is empty afterwards.
  std::vector<std::string> take();

 private:
  std::vector<std::string> files_;
  Clock::time_point first_{};
  Clock::time_point last_{};
};

// The running copy's end: accepts this user's connections on a thread of its own, reads one
// message from each and answers whether `receive` took it. `receive` runs on that thread.
class InstanceServer {
 public:
  using Receiver = std::function<bool(HandOver)>;
  ~InstanceServer();
  bool start(const std::string& address, Receiver receive, std::string* error = nullptr);
  // Stops listening and waits for the thread; a later start then finds nobody and retries.
  void stop();
  // Connections refused because they came from another user (tests).
  int refusedPeers() const { return refused_.load(); }

 private:
  void run();
  platform::ChannelListener listener_;
  Receiver receive_;
  std::thread thread_;
  std::atomic<int> refused_{0};
};

// Where the server puts what it receives: held from the moment the channel listens until the
// window exists to take it (a later start during this one's start-up is answered at once).
class HandOverInbox {
 public:
  using Receiver = std::function<bool(HandOver)>;
  bool receive(HandOver message);
  // Passes what was held to `target`, and everything after it.
  void attach(Receiver target);

 private:
  std::mutex mutex_;
  Receiver target_;
  std::vector<HandOver> held_;
};

enum class HandOverResult {
  Delivered,  // the running copy took the message
  NoAnswer,   // nobody listens, or it did not take the message (starting up or leaving)
};
// Sends one message to the running copy at `address` and waits up to `timeoutMs` for its answer.
// On Windows the running copy is allowed to take the foreground first.
HandOverResult sendHandOver(const std::string& address, const HandOver& message, int timeoutMs,
                            std::string* error = nullptr);

// A start's way in: the lock, or the running copy's acknowledgement. Tries to take the lock; while
// another copy holds it, hands `message` over to it; until `budget` has passed, tries both again.
// `tryLock` answers the lock's handle (>= 0), kLockHeldByAnother, or another negative value when
// the lock cannot be taken at all (that is answered at once). `lock` is the instance lock's handle
// when this start is to run, else what `tryLock` last answered; `delivered` says whether the
// running copy took the message.
inline constexpr std::intptr_t kLockHeldByAnother = -1;
struct InstanceDecision {
  std::intptr_t lock = -1;
  bool delivered = false;
  std::string error;  // why neither happened
};
InstanceDecision takeLockOrHandOver(const std::function<std::intptr_t()>& tryLock, const std::string& address,
                                    const HandOver& message, std::chrono::milliseconds budget);

}  // namespace quillan
