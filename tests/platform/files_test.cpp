// The POSIX platform layer's file calls: opening without following links, identities, folder
// listings with their own kinds, publishing without replacing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;

class PosixFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX of the writable buffer in place, so tmpl holds the real
    // folder name afterwards; a null return means no folder was made and the test stops here.
    std::string tmpl = (fs::temp_directory_path() / "quillan-platform-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir, ec);
  }
  std::string at(const std::string& name) const { return (dir / name).string(); }
  // The temporary stream is closed, and so flushed, at the end of the statement, so the file is
  // complete before the next line uses it.
  void write(const std::string& name, const std::string& data) const { std::ofstream(dir / name, std::ios::binary) << data; }
  fs::path dir;
};

TEST_F(PosixFiles, OpensOnlyRegularFilesAndNeverALinkAtTheEnd) {
  write("a.pdf", "%PDF-a");
  fs::create_directory(dir / "folder");
  write("folder/inner.pdf", "%PDF-inner");
  // Each kind of path the opener must refuse is made here: a link to a file, a dangling link, a
  // link to a folder and a FIFO.
  ASSERT_EQ(::symlink(at("a.pdf").c_str(), at("link.pdf").c_str()), 0);
  ASSERT_EQ(::symlink(at("missing.pdf").c_str(), at("dangling.pdf").c_str()), 0);
  ASSERT_EQ(::symlink(at("folder").c_str(), at("linked-folder").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("pipe.pdf").c_str(), 0600), 0);

  platform::OpenedFile opened = platform::openRegularNoFollow(at("a.pdf"));
  ASSERT_EQ(opened.failure, platform::OpenFailure::None) << opened.error;
  EXPECT_EQ(opened.file.status().size, 6u);
  char buf[32];
  // One read returns all 6 bytes of "%PDF-a" even though the buffer holds 32; the next returns 0
  // at end of file.
  EXPECT_EQ(opened.file.read(buf, sizeof buf), 6);
  EXPECT_EQ(opened.file.read(buf, sizeof buf), 0);
  // A link in a folder above the file is followed as usual.
  EXPECT_EQ(platform::openRegularNoFollow(at("linked-folder/inner.pdf")).failure, platform::OpenFailure::None);

  // One row per refused path, with the exact error text. "a.pdf/x" uses a regular file as a
  // folder, so the text is "Not a directory" while the kind is still Missing.
  struct Case {
    const char* name;
    platform::OpenFailure failure;
    const char* error;
  } cases[] = {
      {"link.pdf", platform::OpenFailure::Link, "is a symbolic link"},
      {"dangling.pdf", platform::OpenFailure::Link, "is a symbolic link"},
      {"linked-folder", platform::OpenFailure::Link, "is a symbolic link"},
      {"folder", platform::OpenFailure::Directory, "Is a directory"},
      {"pipe.pdf", platform::OpenFailure::NotRegular, "not a regular file"},  // and without waiting for a writer
      {"missing.pdf", platform::OpenFailure::Missing, "No such file or directory"},
      {"a.pdf/x", platform::OpenFailure::Missing, "Not a directory"},
  };
  // The clock bounds the FIFO case: an open that waited for a writer would never return, or would
  // take far longer than 2 seconds.
  const auto started = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    platform::OpenedFile failed = platform::openRegularNoFollow(at(c.name));
    EXPECT_EQ(failed.failure, c.failure) << c.name;
    EXPECT_EQ(failed.error, c.error) << c.name;
    // A failed open leaves no handle behind, whatever the cause.
    EXPECT_FALSE(failed.file.isOpen()) << c.name;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(PosixFiles, IdentityFollowsTheFileNotTheName) {
  write("a.pdf", "a");
  write("b.pdf", "b");
  platform::FileStatus a, b, again;
  ASSERT_TRUE(platform::statNoFollow(at("a.pdf"), a));
  ASSERT_TRUE(platform::statNoFollow(at("b.pdf"), b));
  EXPECT_NE(a.identity, b.identity);
  EXPECT_EQ(a.kind, platform::FileKind::Regular);
  // modifiedMs is milliseconds since the epoch, compared with the wall clock in milliseconds; the
  // 60-second margin covers coarse timestamps and slow runs.
  EXPECT_NEAR(static_cast<double>(a.modifiedMs),
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              60000.0);
  // Rewritten in place: the same file. Replaced by a rename: another one.
  write("a.pdf", "aa");
  ASSERT_TRUE(platform::statNoFollow(at("a.pdf"), again));
  EXPECT_EQ(again.identity, a.identity);
  EXPECT_EQ(again.size, 2u);
  // The rename makes the name a.pdf point at b's file, so the identity read through the old name
  // is now b's.
  fs::rename(dir / "b.pdf", dir / "a.pdf");
  ASSERT_TRUE(platform::statNoFollow(at("a.pdf"), again));
  EXPECT_EQ(again.identity, b.identity);
  // A link is described itself.
  ASSERT_EQ(::symlink(at("a.pdf").c_str(), at("link.pdf").c_str()), 0);
  ASSERT_TRUE(platform::statNoFollow(at("link.pdf"), again));
  EXPECT_EQ(again.kind, platform::FileKind::Link);
  // statNoFollow describes the link itself, so its identity is not that of the file it points to,
  // which is b's by now.
  EXPECT_NE(again.identity, b.identity);
  bool missing = false;
  std::string error;
  // The optional out-parameters get the OS error text and a flag that tells a missing path apart
  // from other failures.
  EXPECT_FALSE(platform::statNoFollow(at("gone.pdf"), again, &error, &missing));
  EXPECT_TRUE(missing);
  EXPECT_EQ(error, "No such file or directory");
}

TEST_F(PosixFiles, ListingReportsLinksAsLinks) {
  write("a.pdf", "a");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::symlink(at("a.pdf").c_str(), at("link.pdf").c_str()), 0);
  ASSERT_EQ(::symlink(at("sub").c_str(), at("linked-sub").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("pipe.pdf").c_str(), 0600), 0);
  std::vector<platform::FolderEntry> entries;
  std::string error;
  ASSERT_TRUE(platform::listFolder(dir.string(), entries, &error)) << error;
  std::map<std::string, platform::FileKind> kinds;
  // Keying by name makes the check independent of listing order. Equality with the full map also
  // shows that "." and ".." are left out and nothing extra is listed.
  for (const auto& e : entries) kinds[e.name] = e.kind;
  EXPECT_EQ(kinds, (std::map<std::string, platform::FileKind>{{"a.pdf", platform::FileKind::Regular},
                                                               {"sub", platform::FileKind::Directory},
                                                               {"link.pdf", platform::FileKind::Link},
                                                               {"linked-sub", platform::FileKind::Link},
                                                               {"pipe.pdf", platform::FileKind::Other}}));
  EXPECT_FALSE(platform::listFolder(at("missing"), entries, &error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(platform::listFolder(at("a.pdf"), entries, &error));
  EXPECT_EQ(error, "Not a directory");
}

TEST_F(PosixFiles, MoveWithoutReplaceAndFolderSync) {
  write("from.txt", "new");
  write("to.txt", "old");
  // With replace set to false an existing target gives Exists, and from.txt stays in place, as the
  // next line relies on.
  EXPECT_EQ(platform::moveFile(at("from.txt"), at("to.txt"), false), platform::MoveResult::Exists);
  EXPECT_EQ(platform::moveFile(at("from.txt"), at("free.txt"), false), platform::MoveResult::Moved);
  EXPECT_FALSE(fs::exists(dir / "from.txt"));
  std::string error;
  // With replace set to true the old to.txt is overwritten; the read-back below shows it now holds
  // "new".
  EXPECT_EQ(platform::moveFile(at("free.txt"), at("to.txt"), true, &error), platform::MoveResult::Moved);
  std::ifstream in(dir / "to.txt");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "new");
  EXPECT_EQ(platform::moveFile(at("nothing.txt"), at("x.txt"), false, &error), platform::MoveResult::Failed);
  // find rather than equality: the reason must appear in the message, which may carry more text.
  EXPECT_NE(error.find("No such file or directory"), std::string::npos);

  // A folder that exists syncs; a missing one fails with the OS text, as at 152.
  EXPECT_TRUE(platform::syncFolder(dir.string(), &error));
  EXPECT_FALSE(platform::syncFolder(at("missing"), &error));
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
}  // namespace quillan
