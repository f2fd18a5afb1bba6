// Where the single-instance lock lives, and what the program does when it cannot be taken: the
// real executable is started with a home whose lock cannot be made.
#include "common/instance_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillan {
namespace {

namespace fs = std::filesystem;

struct TempHome {
  fs::path dir;
  TempHome() {
    char tmpl[] = "/tmp/quillan-instance-lock-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempHome() { fs::remove_all(dir); }
};

TEST(InstanceLockPath, LivesInTheUsersOwnFolderOrNowhere) {
  TempHome home;
  std::string error;
  const std::string path = instanceLockPath((home.dir / "data").string(), &error);
  EXPECT_EQ(path, (home.dir / "data/quillan/app.lock").string());
  EXPECT_EQ(error, "");
  struct stat st {};
  ASSERT_EQ(::stat((home.dir / "data/quillan").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // No folder for the user's data: no lock anywhere else (no shared temporary folder).
  EXPECT_EQ(instanceLockPath("", &error), "");
  EXPECT_EQ(error, "the system names no folder for this user's program data (HOME or XDG_DATA_HOME)");
  // A folder that cannot be made.
  { FILE* f = std::fopen((home.dir / "file").c_str(), "w"); std::fclose(f); }
  EXPECT_EQ(instanceLockPath((home.dir / "file").string(), &error), "");
  EXPECT_EQ(error, "mkdir " + (home.dir / "file/quillan").string() + ": Not a directory");
}

struct ProgramRun {
  int status = -1;
  std::string output;
  double seconds = 0;
};

// Starts the program with exactly this environment and waits for it to end.
ProgramRun runProgram(const std::vector<std::string>& env) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QUILLAN_APP_BINARY), nullptr};
    ::execve(QUILLAN_APP_BINARY, argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ProgramRun run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

// A lock that cannot be taken is not another copy running: the program says why and ends with
// status 1 at once (it does not wait to hand over to a copy that is not there), and it never
// takes the lock in a shared folder instead.
TEST(InstanceLockAtStart, ALockThatCannotBeTakenEndsTheProgramWithStatusOne) {
  TempHome home;
  fs::create_directories(home.dir / "run");
  fs::permissions(home.dir / "run", fs::perms::owner_all);
  fs::create_directories(home.dir / "tmp");
  fs::create_directories(home.dir / "data/quillan/app.lock");  // a folder where the file should be
  { FILE* f = std::fopen((home.dir / "not-a-folder").c_str(), "w"); std::fclose(f); }
  const std::string runtime = "XDG_RUNTIME_DIR=" + (home.dir / "run").string();
  const std::string tmp = "TMPDIR=" + (home.dir / "tmp").string();
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {"no folder for the user's data", {runtime, tmp},
       "cannot start: no place for the single-instance lock: the system names no folder for this user's program data"},
      {"a data folder that cannot be made", {runtime, tmp, "XDG_DATA_HOME=" + (home.dir / "not-a-folder").string()},
       "cannot start: no place for the single-instance lock: mkdir " + (home.dir / "not-a-folder/quillan").string() +
           ": Not a directory"},
      {"a lock file that cannot be opened", {runtime, tmp, "XDG_DATA_HOME=" + (home.dir / "data").string()},
       "cannot start: the single-instance lock cannot be taken: open " +
           (home.dir / "data/quillan/app.lock").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = runProgram(c.env);
    EXPECT_EQ(run.status, 1) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_LT(run.seconds, 5.0) << c.what;
  }
  // Nothing was put in the temporary folder.
  EXPECT_TRUE(fs::is_empty(home.dir / "tmp"));
}

}  // namespace
}  // namespace quillan
