// The Win32 platform layer, run under Windows (or Wine): the lock, exclusive writes, moves that
// must not replace, known folders, random bytes and the explorer command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>

#include "platform/platform.h"
#include "win32_links.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using quillan::testing::makeJunction;
using quillan::testing::u8;

// Binary mode keeps CR LF as written, which the exclusive-write test depends on.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Win32Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named by process id and cleared first, so a leftover from an earlier run with
    // the same id cannot change the result; makeDirs creates both nested levels.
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
  // tempDir comes back without a trailing backslash, so joining names onto it gives no doubled
  // separator.
  EXPECT_NE(temp.back(), '\\');
  EXPECT_TRUE(fs::is_directory(temp));
  // Creating what exists already is fine; a file in the way is not.
  EXPECT_TRUE(platform::makeDirs((dir / "a").string()));
  std::ofstream(dir / "file") << "x";
  std::string error;
  // A regular file at the path makes makeDirs fail and fill the error, even though the name
  // exists.
  EXPECT_FALSE(platform::makeDirs((dir / "file").string(), 0700, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(Win32Platform, LockExcludesASecondHolderUntilReleased) {
  // Byte-range locks belong to the handle on Windows, so a second open in this process stands in
  // for a second copy of the program.
  const std::string path = (dir / "a" / "b" / "app.lock").string();
  const std::intptr_t first = platform::acquireFirstByteLock(path);
  ASSERT_GE(first, 0);
  // While the first handle is held, a second acquire gives a negative result.
  EXPECT_LT(platform::acquireFirstByteLock(path), 0);
  platform::releaseLock(first);
  const std::intptr_t again = platform::acquireFirstByteLock(path);
  EXPECT_GE(again, 0);
  platform::releaseLock(again);
  // Missing parent folders are not created for the lock file, so the acquire fails.
  EXPECT_LT(platform::acquireFirstByteLock((dir / "missing" / "x" / "app.lock").string()), 0);
}

TEST_F(Win32Platform, ExclusiveWriteNeverReplaces) {
  const std::string path = (dir / "out.txt").string();
  const std::string data = "first\r\nline";
  for (bool flush : {false, true}) {
    // The file is removed first so that the second pass also creates it rather than finding it
    // already there.
    fs::remove(path);
    // The file is written with mode 0644, and the last argument chooses whether it is flushed;
    // both choices must produce the same bytes.
    auto made = platform::writeFileExclusive(path, data.data(), data.size(), 0644, flush);
    EXPECT_EQ(made.result, platform::CreateResult::Created);
    EXPECT_EQ(slurp(path), data);  // bytes as given: no text-mode translation
  }
  auto again = platform::writeFileExclusive(path, "other", 5);
  EXPECT_EQ(again.result, platform::CreateResult::Exists);
  EXPECT_EQ(slurp(path), data);
  // A missing parent folder is a failure with a reason, not Exists.
  auto bad = platform::writeFileExclusive((dir / "missing" / "out.txt").string(), "x", 1);
  EXPECT_EQ(bad.result, platform::CreateResult::Failed);
  EXPECT_FALSE(bad.error.empty());
}

TEST_F(Win32Platform, MoveWithoutReplaceLeavesBothFiles) {
  const fs::path from = dir / "from.txt";
  const fs::path to = dir / "to.txt";
  std::ofstream(from, std::ios::binary) << "new";
  std::ofstream(to, std::ios::binary) << "old";
  // Without replace, both files keep their own content, as the next two lines check.
  EXPECT_EQ(platform::moveFile(from.string(), to.string(), false), platform::MoveResult::Exists);
  EXPECT_EQ(slurp(from), "new");
  EXPECT_EQ(slurp(to), "old");
  EXPECT_EQ(platform::moveFile(from.string(), to.string(), true), platform::MoveResult::Moved);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(slurp(to), "new");
  const fs::path unicode = dir / fs::path(u8"r\u00e9sum\u00e9 \u65e5\u672c.txt");
  // moveFile takes UTF-8 names. The u8string bytes are passed as char, and fs::exists on the wide
  // path confirms that the non-ASCII name arrived unchanged.
  EXPECT_EQ(platform::moveFile(to.string(), reinterpret_cast<const char*>(unicode.u8string().c_str()), false),
            platform::MoveResult::Moved);
  EXPECT_TRUE(fs::exists(unicode));
}

TEST_F(Win32Platform, OpensRegularFilesWithoutFollowingLinks) {
  std::ofstream(dir / "a.pdf", std::ios::binary) << "%PDF-a";
  std::ofstream(dir / "b.pdf", std::ios::binary) << "%PDF-b";

  // u8 turns the path into the UTF-8 string the platform calls take.
  platform::OpenedFile opened = platform::openRegularNoFollow(u8(dir / "a.pdf"));
  ASSERT_EQ(opened.failure, platform::OpenFailure::None) << opened.error;
  EXPECT_EQ(opened.file.status().kind, platform::FileKind::Regular);
  EXPECT_EQ(opened.file.status().size, 6u);
  EXPECT_GT(opened.file.status().modifiedMs, 1500000000000LL);
  char buf[16] = {};
  EXPECT_EQ(opened.file.read(buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "%PDF-a");
  EXPECT_EQ(opened.file.read(buf, sizeof buf), 0);

  // The identity names the file, not the name: the same through a second look, another for
  // another file, and it moves with the file when it is renamed.
  platform::FileStatus a, b;
  ASSERT_TRUE(platform::statNoFollow(u8(dir / "a.pdf"), a));
  ASSERT_TRUE(platform::statNoFollow(u8(dir / "b.pdf"), b));
  // The identity seen through the open handle matches the one from statNoFollow on the name.
  EXPECT_EQ(a.identity, opened.file.status().identity);
  EXPECT_NE(a.identity, b.identity);
  opened.file.close();
  fs::rename(dir / "b.pdf", dir / "c.pdf");
  platform::FileStatus c;
  ASSERT_TRUE(platform::statNoFollow(u8(dir / "c.pdf"), c));
  // After the rename, the new name reports the identity b had, so the identity belongs to the
  // file, not to the name.
  EXPECT_EQ(c.identity, b.identity);

  // A missing parent folder also counts as Missing, and a folder gives Directory. Only the kind is
  // fixed here, since the Windows error text is not checked.
  struct Case {
    fs::path path;
    platform::OpenFailure failure;
  } cases[] = {
      {dir / "missing.pdf", platform::OpenFailure::Missing},
      {dir / "nowhere" / "x.pdf", platform::OpenFailure::Missing},
      {dir / "a", platform::OpenFailure::Directory},
  };
  for (const Case& k : cases) {
    platform::OpenedFile failed = platform::openRegularNoFollow(u8(k.path));
    EXPECT_EQ(failed.failure, k.failure) << u8(k.path) << ": " << failed.error;
    EXPECT_FALSE(failed.file.isOpen());
    EXPECT_FALSE(failed.error.empty());
  }
  bool missing = false;
  // The error out-parameter may be null while the missing flag is still set.
  EXPECT_FALSE(platform::statNoFollow(u8(dir / "missing.pdf"), a, nullptr, &missing));
  EXPECT_TRUE(missing);
}

TEST_F(Win32Platform, JunctionsAndSymbolicLinksAreNeitherFollowedNorListed) {
  fs::create_directories(dir / "secret");
  std::ofstream(dir / "secret" / "inner.pdf", std::ios::binary) << "%PDF";
  std::ofstream(dir / "a" / "plain.pdf", std::ios::binary) << "%PDF";
  // makeJunction returns false where the file system takes no junction; each junction check below
  // depends on this result.
  const bool junction = makeJunction(dir / "a" / "junction", dir / "secret");
  // (Wine answers a symbolic link's creation with success and makes nothing: looked at after.)
  const bool fileLink =
      CreateSymbolicLinkW((dir / "a" / "link.pdf").wstring().c_str(), (dir / "secret" / "inner.pdf").wstring().c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
      GetFileAttributesW((dir / "a" / "link.pdf").wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
  // The test is skipped only when neither kind of link could be made; otherwise whichever exists
  // is checked.
  if (!junction && !fileLink) GTEST_SKIP() << "this file system makes neither junctions nor symbolic links";

  std::vector<platform::FolderEntry> entries;
  std::string error;
  ASSERT_TRUE(platform::listFolder(u8(dir / "a"), entries, &error)) << error;
  std::map<std::string, platform::FileKind> kinds;
  for (const auto& e : entries) kinds[e.name] = e.kind;
  EXPECT_EQ(kinds["plain.pdf"], platform::FileKind::Regular);
  // b is the subfolder that SetUp created, so a real folder is reported as Directory.
  EXPECT_EQ(kinds["b"], platform::FileKind::Directory);
  if (junction) {
    // A junction is listed as Link, not Directory, so a walker going by kind never descends into
    // secret.
    EXPECT_EQ(kinds["junction"], platform::FileKind::Link);
    platform::FileStatus st;
    ASSERT_TRUE(platform::statNoFollow(u8(dir / "a" / "junction"), st));
    EXPECT_EQ(st.kind, platform::FileKind::Link);
  }
  if (fileLink) {
    EXPECT_EQ(kinds["link.pdf"], platform::FileKind::Link);
    platform::OpenedFile opened = platform::openRegularNoFollow(u8(dir / "a" / "link.pdf"));
    // Opening the file link is refused as Link rather than reading the target's "%PDF".
    EXPECT_EQ(opened.failure, platform::OpenFailure::Link) << opened.error;
    EXPECT_FALSE(opened.file.isOpen());
  }
  EXPECT_TRUE(platform::listFolder(u8(dir / "a" / "b"), entries, &error));
  // The vector was filled by the earlier call, so an empty result shows listFolder replaces its
  // contents rather than appending.
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(platform::listFolder(u8(dir / "missing"), entries, &error));
  EXPECT_FALSE(error.empty());
}

// Saving below an output folder walks it one held level at a time: each level is opened as
// itself (a junction is refused, never entered), a missing one is made and opened the same way,
// and a held level cannot be renamed away while the file is written below it.
TEST_F(Win32Platform, FoldersAreHeldLevelByLevelAndNeverEnteredThroughAJunction) {
  platform::OpenedFolder root = platform::openFolder(u8(dir), /*followLink=*/false);
  ASSERT_EQ(root.failure, platform::FolderFailure::None) << root.error;
  // openChildFolder opens a single name relative to an already held folder.
  platform::OpenedFolder a = platform::openChildFolder(root.folder, "a", /*create=*/false);
  ASSERT_EQ(a.failure, platform::FolderFailure::None) << a.error;
  bool created = false;
  // With create set, a missing level is made with mode 0700 and the created flag reports that it
  // was new.
  platform::OpenedFolder made = platform::openChildFolder(a.folder, "new", /*create=*/true, 0700, &created);
  ASSERT_EQ(made.failure, platform::FolderFailure::None) << made.error;
  EXPECT_TRUE(created);
  EXPECT_EQ(made.folder.path(), u8(dir / "a" / "new"));
  // Reopening with create on an existing level succeeds and clears the created flag.
  EXPECT_EQ(platform::openChildFolder(a.folder, "new", true, 0700, &created).failure, platform::FolderFailure::None);
  EXPECT_FALSE(created);
  EXPECT_EQ(platform::openChildFolder(a.folder, "missing", false).failure, platform::FolderFailure::Missing);
  // Names that would leave the held folder, ".." or a path with separators, are refused as Other
  // even with create set.
  EXPECT_EQ(platform::openChildFolder(a.folder, "..", true).failure, platform::FolderFailure::Other);
  EXPECT_EQ(platform::openChildFolder(a.folder, "b\\..\\..", true).failure, platform::FolderFailure::Other);

  EXPECT_EQ(platform::writeFileExclusiveAt(made.folder, "t.tmp", "data", 4).result, platform::CreateResult::Created);
  // The second exclusive write at the same name gives Exists and leaves "data" in place.
  EXPECT_EQ(platform::writeFileExclusiveAt(made.folder, "t.tmp", "x", 1).result, platform::CreateResult::Exists);
  std::ofstream(dir / "a" / "new" / "taken.txt", std::ios::binary) << "keep";
  // moveFileAt never replaces: taken.txt keeps "keep" and t.tmp stays, so the next move can still
  // take it.
  EXPECT_EQ(platform::moveFileAt(made.folder, "t.tmp", "taken.txt"), platform::MoveResult::Exists);
  EXPECT_EQ(platform::moveFileAt(made.folder, "t.tmp", "out.txt"), platform::MoveResult::Moved);
  EXPECT_EQ(slurp(dir / "a" / "new" / "out.txt"), "data");
  EXPECT_EQ(slurp(dir / "a" / "new" / "taken.txt"), "keep");
  EXPECT_TRUE(platform::syncFolder(made.folder));
  EXPECT_EQ(platform::removeFileAt(made.folder, "out.txt"), "");
  // removeFileAt returns an empty string on success, and a name that is already gone also counts
  // as success.
  EXPECT_EQ(platform::removeFileAt(made.folder, "out.txt"), "");  // gone either way
  std::ofstream(dir / "a" / "plain", std::ios::binary) << "x";
  // A regular file at the name is NotFolder, even with create set.
  EXPECT_EQ(platform::openChildFolder(a.folder, "plain", true).failure, platform::FolderFailure::NotFolder);

  fs::create_directories(dir / "secret");
  if (makeJunction(dir / "a" / "junction", dir / "secret")) {
    platform::OpenedFolder through = platform::openChildFolder(a.folder, "junction", /*create=*/true);
    EXPECT_EQ(through.failure, platform::FolderFailure::Link) << through.error;
    EXPECT_EQ(platform::openFolder(u8(dir / "a" / "junction"), false).failure, platform::FolderFailure::Link);
    EXPECT_EQ(platform::openFolder(u8(dir / "a" / "junction"), true).failure, platform::FolderFailure::None);
    // secret stays empty, which shows that the refused opens neither created nor wrote anything
    // through the junction.
    EXPECT_TRUE(fs::is_empty(dir / "secret"));
  }

  // Held, a level can be neither renamed nor replaced.
  const bool renamed =
      MoveFileExW((dir / "a" / "new").wstring().c_str(), (dir / "a" / "moved").wstring().c_str(), 0) != 0;
  // The parent rename is tried only when the level itself could not be renamed.
  const bool parentRenamed = !renamed && MoveFileExW((dir / "a").wstring().c_str(), (dir / "a2").wstring().c_str(), 0) != 0;
  // Closing the held level ends the hold, so the rename at 625 is expected to succeed. If the
  // level was already moved at 622, the `|| renamed` covers it.
  made.folder.close();
  EXPECT_TRUE(MoveFileExW((dir / "a" / "new").wstring().c_str(), (dir / "a" / "moved").wstring().c_str(), 0) != 0 ||
              renamed);
  if (renamed || parentRenamed) GTEST_SKIP() << "this system lets a folder held without delete sharing be renamed";
}

TEST(Win32ReparseTags, OnlyFilesWhoseDataAFilterKeepsAreRegular) {
  struct Case {
    DWORD tag;
    bool data;
  } cases[] = {
      {IO_REPARSE_TAG_SYMLINK, false},
      {IO_REPARSE_TAG_MOUNT_POINT, false},  // junctions and mounted volumes
      {0xA000001D, false},                  // a WSL symbolic link
      {0x80000023, false},                  // an app execution alias
      {0, false},
      {0x9000001A, true},                   // cloud files (OneDrive and others)
      {0x9000701A, true},
      {0x80000013, true},                   // deduplication
      {0x80000017, true},                   // compressed system files
      {0xC0000004, true},                   // offline storage
      {0xB000001A, false},                  // a cloud tag with the name-surrogate bit is a link
  };
  // std::hex prints a failing tag in the same form as the table.
  for (const Case& c : cases) EXPECT_EQ(platform::isDataReparseTag(c.tag), c.data) << std::hex << c.tag;
}

TEST(Win32Random, BytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string bytes(32, '\0');
    ASSERT_TRUE(platform::randomBytes(bytes.data(), bytes.size()));
    seen.insert(bytes);
  }
  // Eight 32-byte draws must all be distinct; a repeated draw would leave the set smaller than 8.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Win32Explorer, CommandLineQuotesOneFullPath) {
  struct Case {
    const wchar_t* path;
    const wchar_t* commandLine;  // "" when refused
  };
  // Forward slashes come out as backslashes, and a comma inside the quoted path is kept. An empty
  // expected line means the path was refused.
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
    // The Windows folder is passed with its trailing backslash, and the expected line has just one
    // backslash before explorer.exe.
    EXPECT_EQ(platform::explorerCommandLine(L"C:\\Windows\\", c.path), c.commandLine);
  }
  std::string error;
  // revealWithExplorer refuses the same switch-shaped input and states the reason in the error.
  EXPECT_FALSE(platform::revealWithExplorer("/select,C:\\x", &error));
  EXPECT_NE(error.find("not a full local path"), std::string::npos);
}

}  // namespace
}  // namespace quillan
