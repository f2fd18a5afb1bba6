#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/app/output_folder.h"
#include "test_helpers.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;
using testing::readText;
using testing::TempDir;
using testing::writeText;

TEST(ScanFolderTree, DescendsInNameOrderOnlyWhenAsked) {
  TempDir dir;
  fs::create_directories(dir / "b/c");
  fs::create_directories(dir / "a");
  writeText(dir / "top.pdf", "%PDF");
  writeText(dir / "a/one.pdf", "%PDF");
  writeText(dir / "b/two.pdf", "%PDF");
  writeText(dir / "b/c/three.PDF", "%PDF");
  writeText(dir / "b/c/note.txt", "x");
  auto flat = files::scanFolderTree(dir.path(), files::FolderScan::Pdf, false);
  EXPECT_EQ(flat.paths, (std::vector<std::string>{dir / "top.pdf"}));
  EXPECT_EQ(flat.truncated, "");
  auto deep = files::scanFolderTree(dir.path(), files::FolderScan::Pdf, true);
  EXPECT_EQ(deep.paths,
            (std::vector<std::string>{dir / "top.pdf", dir / "a/one.pdf", dir / "b/two.pdf", dir / "b/c/three.PDF"}));
  EXPECT_EQ(deep.truncated, "");
}

TEST(ScanFolderTree, LinksToFoldersAndFilesAreNeitherEnteredNorListed) {
  TempDir dir;
  TempDir elsewhere;
  writeText(elsewhere / "secret.jpg", "jpg");
  writeText(dir / "mine.jpg", "jpg");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "linked").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere / "secret.jpg").c_str(), (dir / "link.jpg").c_str()), 0);
  // A loop back to the top would never end if links were followed.
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "loop").c_str()), 0);
  auto scan = files::scanFolderTree(dir.path(), files::FolderScan::Image, true);
  EXPECT_EQ(scan.paths, (std::vector<std::string>{dir / "mine.jpg"}));
  EXPECT_EQ(scan.truncated, "");
}

TEST(ScanFolderTree, SaysWhichLimitStoppedIt) {
  TempDir dir;
  // Levels 1..4 each hold one PDF.
  std::string level = dir.path();
  for (int i = 1; i <= 4; ++i) {
    level += "/l" + std::to_string(i);
    fs::create_directories(level);
    writeText(level + "/f.pdf", "%PDF");
  }
  auto depth = files::scanFolderTree(dir.path(), files::FolderScan::Pdf, true, /*maxDepth=*/3, 100);
  EXPECT_EQ(depth.paths.size(), 3u);
  EXPECT_EQ(depth.truncated, "depth");
  auto exact = files::scanFolderTree(dir.path(), files::FolderScan::Pdf, true, /*maxDepth=*/4, 100);
  EXPECT_EQ(exact.paths.size(), 4u);
  EXPECT_EQ(exact.truncated, "");
  auto count = files::scanFolderTree(dir.path(), files::FolderScan::Pdf, true, 32, /*maxFiles=*/2);
  EXPECT_EQ(count.paths.size(), 2u);
  EXPECT_EQ(count.truncated, "files");
  auto fits = files::scanFolderTree(dir.path(), files::FolderScan::Pdf, true, 32, /*maxFiles=*/4);
  EXPECT_EQ(fits.truncated, "");
  EXPECT_NE(errorOf([&] { files::scanFolderTree(dir / "missing", files::FolderScan::Pdf, true); }), "");
}

TEST(RelativeComponents, AcceptsPlainRelativePathsOnly) {
  EXPECT_EQ(files::relativeComponents("a/b\\scan.docx"), (std::vector<std::string>{"a", "b", "scan.docx"}));
  EXPECT_EQ(files::relativeComponents("scan.docx"), (std::vector<std::string>{"scan.docx"}));
  const char* refused[] = {"", "/etc/x.txt", "\\x.txt", "C:\\x.txt", "C:x.txt", "a/../../x.txt", "../x.txt",
                           "a/./x.txt", "a//x.txt", "a/", "x.txt:stream", ".."};
  for (const char* r : refused) {
    EXPECT_NE(errorOf([&] { files::relativeComponents(r); }), "") << r;
  }
  std::string deep;
  for (std::size_t i = 1; i < files::kMaxRelativeComponents; ++i) deep += "d/";
  EXPECT_EQ(files::relativeComponents(deep + "x.txt").size(), files::kMaxRelativeComponents);
  EXPECT_NE(errorOf([&] { files::relativeComponents("d/" + deep + "x.txt"); }), "");
}

TEST(OutputFolders, MirrorsBelowTheFolderCreatingLevelsAndNeverReplacing) {
  TempDir out;
  files::OutputFolders folders;
  folders.grant(out.path());
  std::string first = folders.save(out.path(), "a/b/scan.docx", "one");
  EXPECT_EQ(first, out / "a/b/scan.docx");
  EXPECT_EQ(readText(first), "one");
  std::string second = folders.save(out.path(), "a/b/scan.docx", "two");
  EXPECT_EQ(second, out / "a/b/scan (2).docx");
  EXPECT_EQ(readText(first), "one");
  EXPECT_EQ(folders.save(out.path(), "top.txt", "t"), out / "top.txt");
  // Deep trees (as deep as a scan goes) are created level by level.
  std::string deep;
  for (int i = 0; i < files::kMaxScanDepth; ++i) deep += "l" + std::to_string(i) + "/";
  EXPECT_EQ(readText(folders.save(out.path(), deep + "f.md", "d")), "d");
}

TEST(OutputFolders, RefusesUngrantedFoldersEscapesAndLinks) {
  TempDir out;
  TempDir elsewhere;
  files::OutputFolders folders;
  EXPECT_NE(errorOf([&] { folders.save(out.path(), "x.txt", "x"); }).find("access denied"), std::string::npos);
  folders.grant(out.path());
  EXPECT_NE(errorOf([&] { folders.save(out.path(), "../x.txt", "x"); }), "");
  EXPECT_NE(errorOf([&] { folders.save(out.path(), "/tmp/x.txt", "x"); }), "");
  EXPECT_NE(errorOf([&] { folders.save(elsewhere.path(), "x.txt", "x"); }).find("access denied"), std::string::npos);
  // A link inside the tree, to a folder outside it, is not followed.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (out / "linked").c_str()), 0);
  EXPECT_NE(errorOf([&] { folders.save(out.path(), "linked/x.txt", "x"); }).find("link"), std::string::npos);
  EXPECT_FALSE(fs::exists(elsewhere / "x.txt"));
  // A file where a folder is wanted is refused, not replaced.
  writeText(out / "plain", "keep");
  EXPECT_NE(errorOf([&] { folders.save(out.path(), "plain/x.txt", "x"); }), "");
  EXPECT_EQ(readText(out / "plain"), "keep");
  // An existing link at the name itself is kept and the output takes the next name.
  ASSERT_EQ(::symlink((elsewhere / "target.txt").c_str(), (out / "name.txt").c_str()), 0);
  EXPECT_EQ(folders.save(out.path(), "name.txt", "n"), out / "name (2).txt");
  EXPECT_FALSE(fs::exists(elsewhere / "target.txt"));
}

TEST(OutputFolders, AFolderSwappedForALinkAfterItWasChosenIsRefused) {
  TempDir base;
  TempDir elsewhere;
  fs::create_directories(base / "out");
  files::OutputFolders folders;
  folders.grant(base / "out");
  fs::rename(base / "out", base / "moved");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (base / "out").c_str()), 0);
  EXPECT_NE(errorOf([&] { folders.save(base / "out", "x.txt", "x"); }), "");
  EXPECT_FALSE(fs::exists(elsewhere / "x.txt"));
  // A link is never granted as an output folder in the first place.
  EXPECT_NE(errorOf([&] { folders.grant(base / "out"); }), "");
}

}  // namespace
}  // namespace quillan
