/*
 * Tests how a second start of the program meets the running copy through a local socket. It either
 * hands files to that copy's InstanceServer or takes the start lock once it frees. The socket
 * folder must be owner-only, and peers of another user are refused on both sides. A hand-over
 * waits while the running copy is not taking files, and an inbox keeps hand-overs until a receiver
 * attaches. Other tests cover start arguments, the framed message format, batching of files that
 * arrive close together, the shell service's methods and events, and the autostart entry; tests
 * that switch users skip unless run as root.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "services/app/autostart.h"
#include "shell/instance_channel.h"
#include "shell/shell_service.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The folder is named after the process id, and any leftover from an earlier run is removed first;
// the destructor removes it again.
struct TempFolder {
  fs::path path;
  explicit TempFolder(const std::string& name) {
    path = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
    // Owner-only is the mode localChannelAddressIn accepts; the refusal test widens it to show the
    // opposite.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempFolder() { fs::remove_all(path); }
};

// What a server received.
struct Received {
  std::mutex mutex;
  std::vector<HandOver> messages;
  // When false, the receiver answers false and stores nothing, so the sender sees its hand-over
  // not taken.
  bool take = true;
  // The receiver and count() both lock mutex, so the server can deliver while the test reads the
  // count.
  InstanceServer::Receiver receiver() {
    return [this](HandOver m) {
      std::lock_guard lock(mutex);
      if (!take) return false;
      messages.push_back(std::move(m));
      return true;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

// In a child running as `uid`: connects to the socket at `path` with plain calls, sends a
// well-formed message and reads. Exit status: 0 the server hung up unread, 1 it answered, 2 the
// connection itself failed.
int connectAsUser(uid_t uid, gid_t gid, const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is switched first, because after the user id is dropped changing the group is no
    // longer permitted. Exit 3 marks a failed switch.
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path instead of writing past it.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(2);
    const std::string bytes = encodeHandOver(HandOver{{"/home/other/evil.pdf"}, true});
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char answer = 0;
    // A server that neither answers nor hangs up times out after 5 seconds. recv then fails, which
    // also gives exit 0.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::_exit(::recv(fd, &answer, 1, 0) == 1 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceChannel, RefusesAPeerOfAnotherUserAndTakesTheSameUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempFolder folder("quillan-channel");
  std::string error;
  const std::string address = platform::localChannelAddressIn(folder.path.string(), &error);
  ASSERT_FALSE(address.empty()) << error;
  Received received;
  InstanceServer server;
  ASSERT_TRUE(server.start(address, received.receiver(), &error)) << error;

  // The folder and socket are opened up so that the other user reaches the server at all: the
  // server's own check is what stands.
  fs::permissions(folder.path, fs::perms::all, fs::perm_options::replace);
  fs::permissions(address, fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(connectAsUser(nobody->pw_uid, nobody->pw_gid, address), 0);
  // Exit 0 above means the server hung up unanswered; the refusal is counted once and nothing
  // reached the receiver.
  EXPECT_EQ(server.refusedPeers(), 1);
  EXPECT_EQ(received.count(), 0u);

  // The same user is taken and answered.
  EXPECT_EQ(sendHandOver(address, HandOver{{"/data/a.pdf", "/data/b.png"}, true}, 3000, &error), HandOverResult::Delivered)
      << error;
  ASSERT_EQ(received.count(), 1u);
  EXPECT_EQ(received.messages[0].files, (std::vector<std::string>{"/data/a.pdf", "/data/b.png"}));
  EXPECT_TRUE(received.messages[0].showWindow);

  // And the other user's client does not take a server of this user for its own.
  pid_t pid = ::fork();
  // The child runs as the other user. It must get NoAnswer with an error that mentions another
  // user; any other outcome exits 1, and a failed switch exits 3.
  if (pid == 0) {
    if (::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
        ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
      ::_exit(3);
    }
    std::string clientError;
    ::_exit(sendHandOver(address, HandOver{{}, true}, 2000, &clientError) == HandOverResult::NoAnswer &&
                    clientError.find("another user") != std::string::npos
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  server.stop();
}

TEST(InstanceChannel, AFolderOpenToOthersIsRefused) {
  TempFolder folder("quillan-channel-open");
  std::string error;
  EXPECT_FALSE(platform::localChannelAddressIn(folder.path.string(), &error).empty()) << error;
  // Only search access for group and others is added, and even that makes the folder unacceptable.
  fs::permissions(folder.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  EXPECT_TRUE(platform::localChannelAddressIn(folder.path.string(), &error).empty());
  EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
  // Without XDG_RUNTIME_DIR the folder is made in the user's data folder, owner-only.
  const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
  // The environment is process-wide, so both variables are saved here and restored below, or unset
  // again if they were unset before.
  const std::string keptRuntime = oldRuntime ? oldRuntime : "";
  const char* oldData = std::getenv("XDG_DATA_HOME");
  const std::string keptData = oldData ? oldData : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_DATA_HOME", (folder.path / "data").c_str(), 1);
  const std::string address = platform::localChannelAddress("app.test", &error);
  // Restored before the ASSERT below, because a failing ASSERT leaves the test at once and would
  // otherwise leave the environment changed for later tests.
  if (oldRuntime) ::setenv("XDG_RUNTIME_DIR", keptRuntime.c_str(), 1);
  if (oldData) ::setenv("XDG_DATA_HOME", keptData.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  ASSERT_EQ(address, (folder.path / "data/quillan/run/instance.sock").string()) << error;
  // The run folder that was created is owner-only.
  EXPECT_EQ(fs::status(folder.path / "data/quillan/run").permissions(), fs::perms::owner_all);
}

TEST(InstanceChannel, ALaterStartHandsOverOrTakesOverWhenTheLockFrees) {
  TempFolder folder("quillan-channel-lock");
  std::string error;
  const std::string address = platform::localChannelAddressIn(folder.path.string(), &error);
  ASSERT_FALSE(address.empty()) << error;

  // Held and nobody listening (the running copy leaving): the lock frees after a while and the
  // later start becomes the running copy.
  const auto start = std::chrono::steady_clock::now();
  // Each result is a lock attempt that gives -1 until `after` has passed since start, then 7, so
  // the test can tell which lock value came back.
  auto freesAfter = [start](std::chrono::milliseconds after) {
    return [start, after]() -> std::intptr_t { return std::chrono::steady_clock::now() - start >= after ? 7 : -1; };
  };
  // Nothing listens on the address, so nothing can be delivered. Attempts before 600 ms give -1,
  // and once the lock frees, inside the 5 s budget, the decision carries 7.
  InstanceDecision taken = takeLockOrHandOver(freesAfter(600ms), address, HandOver{{"/d/a.pdf"}, true}, 5s);
  EXPECT_EQ(taken.lock, 7);
  EXPECT_FALSE(taken.delivered);

  // Held and listening, but not taking yet (the window is not there): the later start waits
  // for the answer and is taken once the running copy takes files.
  Received received;
  received.take = false;
  InstanceServer server;
  ASSERT_TRUE(server.start(address, received.receiver(), &error)) << error;
  // Switches take on after 500 ms while takeLockOrHandOver keeps retrying, using the same mutex
  // the receiver locks.
  std::thread opens([&received] {
    std::this_thread::sleep_for(500ms);
    std::lock_guard lock(received.mutex);
    received.take = true;
  });
  // The lock never frees here, so only a delivery can end the wait successfully.
  InstanceDecision handed = takeLockOrHandOver([] { return std::intptr_t{-1}; }, address, HandOver{{"/d/b.pdf"}, false}, 5s);
  // Joined before the checks, so the thread has finished before any failing ASSERT leaves the test
  // with received going out of scope.
  opens.join();
  EXPECT_TRUE(handed.delivered);
  EXPECT_EQ(handed.lock, -1);
  ASSERT_EQ(received.count(), 1u);
  EXPECT_FALSE(received.messages[0].showWindow);

  // Never answered within the budget: neither, with the reason.
  {
    // The lock lasts only for this assignment, so the server can lock mutex again while the next
    // hand-over is retried.
    std::lock_guard lock(received.mutex);
    received.take = false;
  }
  // Every try within 400 ms is refused, so the decision has no lock, no delivery and a nonempty
  // error.
  InstanceDecision neither = takeLockOrHandOver([] { return std::intptr_t{-1}; }, address, HandOver{}, 400ms);
  EXPECT_FALSE(neither.delivered);
  EXPECT_EQ(neither.lock, -1);
  EXPECT_FALSE(neither.error.empty());
  server.stop();
}

TEST(InstanceChannel, TheInboxHoldsWhatArrivesBeforeTheWindow) {
  HandOverInbox inbox;
  // Taken even with no receiver attached: the inbox keeps it.
  EXPECT_TRUE(inbox.receive(HandOver{{"/a.pdf"}, true}));
  EXPECT_TRUE(inbox.receive(HandOver{{}, true}));
  std::vector<HandOver> got;
  // Attaching passes both kept messages at once, in order; later ones go straight to the attached
  // receiver.
  inbox.attach([&got](HandOver m) {
    got.push_back(std::move(m));
    return true;
  });
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(inbox.receive(HandOver{{"/b.pdf"}, false}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].files, std::vector<std::string>{"/b.pdf"});
}

TEST(StartArguments, FilesAreMadeAbsoluteAndOptionsRead) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
    bool hidden;
    std::vector<std::string> unknown;
  };
  // Relative names are resolved against /home/u with .. removed, file URLs lose %20 escapes, and
  // localhost counts as this machine. A repeated file is kept once, -- ends the options so later
  // dash names become files, empty arguments are skipped, and unknown options such as -v are
  // collected.
  const Case cases[] = {
      {{}, {}, false, {}},
      {{"--hidden"}, {}, true, {}},
      {{"a.pdf", "./x/../b.png", "/abs/c.heic"}, {"/home/u/a.pdf", "/home/u/b.png", "/abs/c.heic"}, false, {}},
      {{"file:///data/with%20space.pdf", "file://localhost/data/d.jpg"}, {"/data/with space.pdf", "/data/d.jpg"}, false, {}},
      // Another host's file and web addresses are nothing here.
      {{"file://server/share/e.pdf", "https://example.com/f.pdf"}, {}, false, {}},
      {{"-v", "--hidden", "a.pdf", "a.pdf", "--", "--hidden", "-x.pdf"},
       {"/home/u/a.pdf", "/home/u/--hidden", "/home/u/-x.pdf"}, true, {"-v"}},
      {{"", "g.webp"}, {"/home/u/g.webp"}, false, {}},
  };
  for (const Case& c : cases) {
    const StartArguments got = parseStartArguments(c.args, "/home/u");
    EXPECT_EQ(got.files, c.files) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.hidden, c.hidden) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.unknownOptions, c.unknown) << ::testing::PrintToString(c.args);
  }
  // Without a working folder a relative name means nothing.
  EXPECT_TRUE(parseStartArguments({"a.pdf"}, "").files.empty());
}

TEST(HandOverMessage, RoundTripsAndRefusesWhatIsNotOne) {
  HandOver message{{"/data/a.pdf", "/data/ü.png"}, false};
  HandOver back;
  ASSERT_TRUE(decodeHandOver(encodeHandOver(message), back));
  EXPECT_EQ(back.files, message.files);
  EXPECT_FALSE(back.showWindow);

  // Prefixes the body with its length in four bytes, lowest first: a 10-byte body gets 0x0a 0x00
  // 0x00 0x00.
  auto framed = [](const std::string& body) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
    return out + body;
  };
  // Rejected inputs: nothing at all, fewer bytes than the four-byte prefix, text that is not JSON,
  // a relative path, a file that is not a string, files that are not an array, a missing show, and
  // a byte after the frame.
  const std::string bad[] = {
      "",
      "\x05\x00\x00",
      framed("not json"),
      framed(R"({"files":["relative.pdf"],"show":true})"),
      framed(R"({"files":[42],"show":true})"),
      framed(R"({"files":"/a.pdf","show":true})"),
      framed(R"({"files":["/a.pdf"]})"),
      framed(R"({"files":["/a.pdf"],"show":true})") + "x",
      std::string("\xff\xff\xff\x7f", 4),
  };
  for (const std::string& b : bad) {
    // A refused input must leave the output unchanged.
    HandOver untouched{{"/keep"}, true};
    EXPECT_FALSE(decodeHandOver(b, untouched)) << b;
    EXPECT_EQ(untouched.files, std::vector<std::string>{"/keep"});
  }
}

TEST(HandOverBatch, FilesWithinAMomentAreOneAddition) {
  using Clock = HandOverBatch::Clock;
  const Clock::time_point t0{};
  HandOverBatch batch;
  EXPECT_FALSE(batch.due(t0 + 10s));
  // Explorer starts one process per selected file: they come a little apart.
  batch.add({"/a.pdf"}, t0);
  // /a.pdf is already waiting, so only /b.pdf is new and the wait starts again from 300 ms.
  batch.add({"/b.pdf", "/a.pdf"}, t0 + 300ms);
  EXPECT_FALSE(batch.due(t0 + 700ms));
  // Due 500 ms after the last new file: 300 + 500 = 800 ms, so it is not yet due at 700.
  EXPECT_TRUE(batch.due(t0 + 800ms));
  EXPECT_EQ(batch.take(), (std::vector<std::string>{"/a.pdf", "/b.pdf"}));
  EXPECT_TRUE(batch.empty());
  // A stream that never pauses is still delivered, at the longest wait.
  for (int i = 0; i < 10; ++i) batch.add({"/s" + std::to_string(i) + ".png"}, t0 + 10s + i * 400ms);
  // Additions every 400 ms never leave a 500 ms pause, so the batch falls due at the cap, 3 s
  // after the first file at 10 s.
  EXPECT_EQ(batch.dueAt(), t0 + 13s);
  // A file already waiting does not extend the wait.
  HandOverBatch again;
  again.add({"/x.pdf"}, t0);
  again.add({"/x.pdf"}, t0 + 400ms);
  // The repeat of /x.pdf adds nothing new, so the batch is due 500 ms after the first addition.
  EXPECT_TRUE(again.due(t0 + 500ms));
}

TEST(ShellServiceMethods, HaveThePagesIdsAndArgumentCounts) {
  ShellService service;
  MethodRegistry registry;
  registerShellService(registry, service);
  struct Row {
    std::uint32_t id;
    const char* name;
    std::size_t args;
  };
  // The ids the page holds as constants.
  const Row rows[] = {
      {3078690861u, "main.ShellService.TakeHandedOverFiles", 0},
      {2227561294u, "main.ShellService.GetDesktopSettings", 0},
      {3510506287u, "main.ShellService.SetKeepInTray", 1},
      {3585464762u, "main.ShellService.SetAutostart", 2},
      {3360223995u, "main.ShellService.SetTrayTexts", 1},
  };
  // Together with every id being found, an equal count shows that nothing else is registered.
  EXPECT_EQ(registry.all().size(), std::size(rows));
  for (const Row& r : rows) {
    const NativeMethod* m = registry.find(r.id);
    ASSERT_NE(m, nullptr) << r.name;
    EXPECT_EQ(m->qualifiedName, r.name);
    EXPECT_EQ(m->argCount, r.args) << r.name;
  }
}

TEST(ShellServiceMethods, HandedOverFilesWaitUntilTakenOnce) {
  struct Events : EventSink {
    std::vector<std::string> names;
    void emitEvent(const std::string& name, const Json&) override { names.push_back(name); }
  } events;
  ShellService service;
  service.setEventSink(&events);
  // A hand-over with both lists empty emits no event.
  service.handOver(Json{{"pdf", Json::array()}, {"images", Json::array()}});
  EXPECT_TRUE(events.names.empty());
  service.handOver(Json{{"pdf", {"/a.pdf"}}, {"images", Json::array()}});
  service.handOver(Json{{"pdf", {"/a.pdf", "/b.pdf"}}, {"images", {"/c.png"}}});
  EXPECT_EQ(events.names, (std::vector<std::string>{kFilesHandedOverEvent, kFilesHandedOverEvent}));
  // Taking returns the hand-overs merged, with /a.pdf kept once, and empties the store, so the
  // second take gets empty arrays.
  EXPECT_EQ(service.takeHandedOver(), (Json{{"pdf", {"/a.pdf", "/b.pdf"}}, {"images", {"/c.png"}}}));
  EXPECT_EQ(service.takeHandedOver(), (Json{{"pdf", Json::array()}, {"images", Json::array()}}));
}

TEST(Autostart, TheEntryStartsThisProgramAndIsRemovedWhenOff) {
  EXPECT_EQ(autostart::execArgument("/usr/bin/quillan-desktop"), "/usr/bin/quillan-desktop");
  // A path with spaces or special characters is quoted. $, " and ` each get two backslashes in
  // front, and % is doubled.
  EXPECT_EQ(autostart::execArgument("/opt/My Apps/q$\"x\"`%"), "\"/opt/My Apps/q\\\\$\\\\\"x\\\\\"\\\\`%%\"");
  const std::string entry = autostart::desktopEntry("/usr/bin/quillan-desktop", "Quillan Desktop", true);
  EXPECT_NE(entry.find("\nTryExec=/usr/bin/quillan-desktop\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=/usr/bin/quillan-desktop --hidden\n"), std::string::npos) << entry;
  EXPECT_TRUE(autostart::startsHidden("Exec=/usr/bin/quillan-desktop --hidden"));
  // --hidden counts only as a whole word.
  EXPECT_FALSE(autostart::startsHidden("Exec=/usr/bin/quillan-desktop --hiddenx"));
  EXPECT_EQ(autostart::runCommand("C:\\Program Files\\Q\\quillan-desktop.exe", true),
            "\"C:\\Program Files\\Q\\quillan-desktop.exe\" --hidden");

  TempFolder config("quillan-autostart");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string kept = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  int argc = 1;
  char name[] = "quillan-desktop";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  const fs::path file = config.path / "autostart" / (std::string(autostart::kAppId) + ".desktop");
  std::string error;
  EXPECT_FALSE(autostart::read().enabled);
  // Writing enabled and hidden creates the file; writing it disabled removes the file again.
  ASSERT_TRUE(autostart::write({true, true}, &error)) << error;
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE(autostart::read().enabled);
  EXPECT_TRUE(autostart::read().hidden);
  ASSERT_TRUE(autostart::write({true, false}, &error)) << error;
  EXPECT_FALSE(autostart::read().hidden);
  ASSERT_TRUE(autostart::write({false, false}, &error)) << error;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(autostart::read().enabled);
  if (old) ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quillan
