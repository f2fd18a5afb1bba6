#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

TEST(SingleInstanceLock, UnopenableFileFails) {
  EXPECT_LT(platform::acquireFirstByteLock("/nonexistent-dir/sub/app.lock"), 0);
}

}  // namespace
}  // namespace quillan
