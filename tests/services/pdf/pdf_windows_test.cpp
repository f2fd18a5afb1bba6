// Drive mounts and Windows path translation (pure functions, tested on every platform).
#include "services/pdf/pdf_windows.h"
#include "services/pdf/engine_mounts.h"

#include <set>

#include <gtest/gtest.h>

namespace quillan {
namespace {

// A volume is a drive letter and colon, with its case kept, or a UNC server and share prefix with
// either separator; a bare server, a device path, a digit drive, a rooted path, a relative path or
// an empty string give an empty name.
TEST(WindowsPaths, VolumeNames) {
  struct Case {
    const char* path;
    const char* volume;
  };
  const Case cases[] = {
      {R"(C:\Scans\Report.pdf)", "C:"},
      {"c:/scans/report.pdf", "c:"},
      {"C:", "C:"},
      {"C:relative.pdf", "C:"},
      {R"(\\server\share\a.pdf)", R"(\\server\share)"},
      {"//server/share/a.pdf", "//server/share"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(\\server)", ""},
      {R"(\\.\pipe\x)", ""},
      {R"(relative\a.pdf)", ""},
      {R"(\rooted\a.pdf)", ""},
      {"1:/x", ""},
      {"", ""},
      {"C", ""},
  };
  // Streaming the path names the failing input when a case fails.
  for (const Case& c : cases) EXPECT_EQ(windowsVolumeName(c.path), c.volume) << c.path;
}

// The drive letter becomes a lowercase top folder, for example "D:\Mixed" becomes "/d/Mixed";
// every backslash turns into a slash, and the rest keeps its case and non-ASCII text.
TEST(WindowsPaths, EnginePaths) {
  struct Case {
    const char* path;
    const char* enginePath;
  };
  const Case cases[] = {
      {R"(C:\Scans\Report.pdf)", "/c/Scans/Report.pdf"},
      {R"(D:\Mixed/Separators\file.PDF)", "/d/Mixed/Separators/file.PDF"},
      {"z:/lower.pdf", "/z/lower.pdf"},
      {R"(C:\)", "/c/"},
      {"C:", "/c"},
      // UNC and relative paths keep everything but their separators and lie outside the mounts.
      {R"(\\server\share\a.pdf)", "//server/share/a.pdf"},
      {R"(relative\dir\a.pdf)", "relative/dir/a.pdf"},
      {R"(\rooted\a.pdf)", "/rooted/a.pdf"},
      {"already/unix.pdf", "already/unix.pdf"},
      {R"(C:\Документы\отчёт.pdf)", "/c/Документы/отчёт.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsToEnginePath(c.path), c.enginePath) << c.path;
}

TEST(WindowsPaths, DriveMountsCoverThePresentDrives) {
  const std::set<std::string> present = {"A:\\", "C:\\", "Z:\\"};
  std::vector<std::string> asked;
  // The probe is handed each root as "X:\" and answers whether that drive is present.
  const std::vector<pdf::Mount> mounts = windowsDriveMounts([&](const std::string& root) {
    asked.push_back(root);
    return present.count(root) > 0;
  });
  // Twenty-six calls show that every letter is probed, absent ones included, in order from A to Z.
  ASSERT_EQ(asked.size(), 26u);
  EXPECT_EQ(asked.front(), "A:\\");
  EXPECT_EQ(asked.back(), "Z:\\");
  // Only the drives reported present become mounts, in letter order, each with a lowercase engine
  // path.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].enginePath, "/a");
  EXPECT_EQ(mounts[0].hostPath, "A:\\");
  EXPECT_EQ(mounts[1].enginePath, "/c");
  EXPECT_EQ(mounts[1].hostPath, "C:\\");
  EXPECT_EQ(mounts[2].enginePath, "/z");

  // With no drive present, no mounts are made.
  EXPECT_TRUE(windowsDriveMounts([](const std::string&) { return false; }).empty());
}

TEST(WindowsPaths, FontFolderIsMountedWherePdfiumLooks) {
  const pdf::Mount m = windowsFontMount("C:\\Windows");
  EXPECT_EQ(m.enginePath, "/usr/share/fonts");
  EXPECT_EQ(m.hostPath, "C:\\Windows\\Fonts");
  // A trailing backslash on the system folder is not doubled before "Fonts".
  EXPECT_EQ(windowsFontMount("D:\\WINNT\\").hostPath, "D:\\WINNT\\Fonts");
}

#ifndef _WIN32
TEST(WindowsPaths, ThisPlatformMountsOnlyTheFonts) {
  const std::vector<pdf::Mount> mounts = platformEngineMounts();
  // Off Windows, the list holds the font folder alone, with the same path on both sides.
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts.front().enginePath, "/usr/share/fonts");
  EXPECT_EQ(mounts.front().hostPath, "/usr/share/fonts");
}
#endif

}  // namespace
}  // namespace quillan
