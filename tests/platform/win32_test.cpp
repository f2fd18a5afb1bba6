// The Win32 platform layer, run under Windows (or Wine): the lock, exclusive writes, moves that
// must not replace, known folders, random bytes and the explorer command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/platform.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Win32Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(platform::tempDir()) / ("quillan-platform-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    ASSERT_TRUE(platform::makeDirs((dir / "a" / "b").string()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

TEST_F(Win32Platform, FoldersAreKnown) {
  EXPECT_FALSE(platform::localAppDataDir().empty());
  EXPECT_FALSE(platform::roamingAppDataDir().empty());
  const std::string temp = platform::tempDir();
  ASSERT_FALSE(temp.empty());
  EXPECT_NE(temp.back(), '\\');
  EXPECT_TRUE(fs::is_directory(temp));
  // Creating what exists already is fine; a file in the way is not.
  EXPECT_TRUE(platform::makeDirs((dir / "a").string()));
  std::ofstream(dir / "file") << "x";
  std::string error;
  EXPECT_FALSE(platform::makeDirs((dir / "file").string(), 0700, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(Win32Platform, LockExcludesASecondHolderUntilReleased) {
  // Byte-range locks belong to the handle on Windows, so a second open in this process stands in
  // for a second copy of the program.
  const std::string path = (dir / "a" / "b" / "app.lock").string();
  const std::intptr_t first = platform::acquireFirstByteLock(path);
  ASSERT_GE(first, 0);
  EXPECT_LT(platform::acquireFirstByteLock(path), 0);
  platform::releaseLock(first);
  const std::intptr_t again = platform::acquireFirstByteLock(path);
  EXPECT_GE(again, 0);
  platform::releaseLock(again);
  EXPECT_LT(platform::acquireFirstByteLock((dir / "missing" / "x" / "app.lock").string()), 0);
}

TEST_F(Win32Platform, ExclusiveWriteNeverReplaces) {
  const std::string path = (dir / "out.txt").string();
  const std::string data = "first\r\nline";
  for (bool flush : {false, true}) {
    fs::remove(path);
    auto made = platform::writeFileExclusive(path, data.data(), data.size(), 0644, flush);
    EXPECT_EQ(made.result, platform::CreateResult::Created);
    EXPECT_EQ(slurp(path), data);  // bytes as given: no text-mode translation
  }
  auto again = platform::writeFileExclusive(path, "other", 5);
  EXPECT_EQ(again.result, platform::CreateResult::Exists);
  EXPECT_EQ(slurp(path), data);
  auto bad = platform::writeFileExclusive((dir / "missing" / "out.txt").string(), "x", 1);
  EXPECT_EQ(bad.result, platform::CreateResult::Failed);
  EXPECT_FALSE(bad.error.empty());
}

TEST_F(Win32Platform, MoveWithoutReplaceLeavesBothFiles) {
  const fs::path from = dir / "from.txt";
  const fs::path to = dir / "to.txt";
  std::ofstream(from, std::ios::binary) << "new";
  std::ofstream(to, std::ios::binary) << "old";
  EXPECT_EQ(platform::moveFile(from.string(), to.string(), false), platform::CreateResult::Exists);
  EXPECT_EQ(slurp(from), "new");
  EXPECT_EQ(slurp(to), "old");
  EXPECT_EQ(platform::moveFile(from.string(), to.string(), true), platform::CreateResult::Created);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(slurp(to), "new");
  const fs::path unicode = dir / fs::path(u8"r\u00e9sum\u00e9 \u65e5\u672c.txt");
  EXPECT_EQ(platform::moveFile(to.string(), reinterpret_cast<const char*>(unicode.u8string().c_str()), false),
            platform::CreateResult::Created);
  EXPECT_TRUE(fs::exists(unicode));
}

TEST(Win32Random, BytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string bytes(32, '\0');
    ASSERT_TRUE(platform::randomBytes(bytes.data(), bytes.size()));
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Win32Explorer, CommandLineQuotesOneFullPath) {
  struct Case {
    const wchar_t* path;
    const wchar_t* commandLine;  // "" when refused
  };
  const Case cases[] = {
      {LR"(C:\Scans\Report.docx)", LR"("C:\Windows\explorer.exe" /select,"C:\Scans\Report.docx")"},
      {L"d:/out/a b,c.txt", LR"("C:\Windows\explorer.exe" /select,"d:\out\a b,c.txt")"},
      {LR"(\\server\share\x.md)", LR"("C:\Windows\explorer.exe" /select,"\\server\share\x.md")"},
      // Switches, relative and device paths, and anything that could close the quotes.
      {L"/root,C:\\", L""},
      {L"/e,C:\\x", L""},
      {L"relative\\x.txt", L""},
      {L"C:relative.txt", L""},
      {LR"(\\?\C:\x.txt)", L""},
      {LR"(\\.\pipe\x)", L""},
      {LR"(C:\a" /root,"C:\)", L""},
      {L"C:\\a\nb", L""},
      {L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::explorerCommandLine(L"C:\\Windows\\", c.path), c.commandLine);
  }
  std::string error;
  EXPECT_FALSE(platform::revealWithExplorer("/select,C:\\x", &error));
  EXPECT_NE(error.find("not a full local path"), std::string::npos);
}

}  // namespace
}  // namespace quillan
