#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;

// Runs acquireFirstByteLock in a child process (record locks are per process) and returns
// whether the child got the lock.
bool childCanLock(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) _exit(platform::acquireFirstByteLock(path) >= 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SingleInstanceLock, ExcludesOthersAndNeverStalesOut) {
  fs::path dir = fs::temp_directory_path() / ("quillan-lock-" + std::to_string(getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(platform::makeDirs((dir / "a/b").string(), 0700));
  EXPECT_EQ(fs::status(dir / "a/b").permissions() & fs::perms::all, fs::perms::owner_all);
  std::string path = (dir / "a/b/app.lock").string();

  // A file left by a crashed copy: the lock, not the file, decides.
  { FILE* f = std::fopen(path.c_str(), "w"); std::fclose(f); }
  EXPECT_TRUE(childCanLock(path));

  std::intptr_t h = platform::acquireFirstByteLock(path);
  ASSERT_GE(h, 0);
  EXPECT_FALSE(childCanLock(path));
  platform::releaseLock(h);
  EXPECT_TRUE(childCanLock(path));
  fs::remove_all(dir);
}

// A lock file that cannot be opened or created is a failure with its cause, never "held": that
// would read as another copy running.
TEST(SingleInstanceLock, UnopenableFileFailsWithItsCauseAndIsNotHeld) {
  fs::path dir = fs::temp_directory_path() / ("quillan-lock-fail-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "app.lock");  // a folder where the file should be
  { FILE* f = std::fopen((dir / "file").c_str(), "w"); std::fclose(f); }
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/nonexistent-dir/sub/app.lock", "open /nonexistent-dir/sub/app.lock: No such file or directory"},
      {(dir / "app.lock").string(), "open " + (dir / "app.lock").string() + ": Is a directory"},
      {(dir / "file/app.lock").string(), "open " + (dir / "file/app.lock").string() + ": Not a directory"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(platform::acquireFirstByteLock(c.path, &error), platform::kLockFailed) << c.path;
    EXPECT_EQ(error, c.error);
  }
  // Held by another process: held, with no error.
  const std::string path = (dir / "held.lock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    std::intptr_t h = platform::acquireFirstByteLock(path);
    (void)!::write(ready[1], h >= 0 ? "y" : "n", 1);
    ::pause();
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  std::string error;
  EXPECT_EQ(platform::acquireFirstByteLock(path, &error), platform::kLockHeld);
  EXPECT_EQ(error, "");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillan
