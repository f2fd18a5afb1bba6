#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.h"
#include "services/app/app_service.h"
#include "services/app/output_folder.h"
#include "test_helpers.h"

namespace quillan {

namespace files {
// Reaches the moments between a save's steps: after everything was checked and before the tree
// is walked, and after the walk and before the file is written.
class OutputFoldersTestAccess {
 public:
  static OutputFolders::Checked check(const OutputFolders& folders, const std::string& folder, std::string_view relative) {
    return folders.check(folder, relative);
  }
  static platform::FolderHandle descend(const OutputFolders& folders, OutputFolders::Checked& checked) {
    return folders.descend(checked, 0755);
  }
};
}  // namespace files

namespace {

namespace fs = std::filesystem;
using files::OutputFoldersTestAccess;
using testing::errorOf;
using testing::modeOf;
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


// Nothing the page saves below an output folder can run or hide: only output kinds, no hidden
// level, no name the system would trim or read as a device, all refused before any folder is
// made.
TEST(OutputFolders, OnlyOutputKindsUnderPlainNamesAreWrittenAndNothingIsMadeForTheRest) {
  TempDir out;
  files::OutputFolders folders;
  folders.grant(out.path());
  const char* refused[] = {
      "run.bat", "setup.exe", "docs/readme.lnk", "page.hta", ".config/autostart/evil.desktop",
      ".config/autostart/evil.txt", "docs/.hidden/x.txt", ".notes.md", "a/b/c/program", "scan.pdf",
      "x.txt.lnk", "x.TXT.exe", "name.", "name ", "name.txt.", "name.txt ", "dir./x.txt", "dir /x.txt",
      "COM\u00b9.txt", "com\u00b2/x.md", "LPT\u00b3.xlsx", "lpt3.md", "nul/x.txt", "docs/CON", "Con.docx",
      "aux .csv", "a/b/PRN.tar.txt", "COM9.docx", "conout$.txt",
  };
  for (const char* relative : refused) {
    const std::string error = errorOf([&] { folders.save(out.path(), relative, "MZ"); });
    EXPECT_EQ(error.rfind("refusing to save to ", 0), 0u) << relative << ": " << error;
    EXPECT_TRUE(fs::is_empty(out.path())) << relative << " made something";
  }
  const char* accepted[] = {"notes.TXT", "docs/console.md", "a.b/c.csv", "LPT10.xlsx", "COM.docx", "nul-and-void.txt"};
  for (const char* relative : accepted) {
    EXPECT_EQ(readText(folders.save(out.path(), relative, "ok")), "ok") << relative;
  }
}

// The tree is walked from the held output folder one held level at a time: a level swapped for
// a link after the path was checked is refused, and once walked, a swap sends nothing elsewhere.
TEST(OutputFolders, ALevelSwappedForALinkBetweenTheCheckAndTheWriteIsRefused) {
  TempDir out;
  TempDir elsewhere;
  fs::create_directories(out / "a/b");
  files::OutputFolders folders;
  folders.grant(out.path());

  // Swapped after the check, before the walk.
  auto checked = OutputFoldersTestAccess::check(folders, out.path(), "a/b/x.txt");
  fs::rename(out / "a", out / "a-moved");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (out / "a").c_str()), 0);
  EXPECT_NE(errorOf([&] { OutputFoldersTestAccess::descend(folders, checked); }).find("it is a link"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  fs::remove(out / "a");
  fs::rename(out / "a-moved", out / "a");

  // A level the walk makes, swapped before the write.
  checked = OutputFoldersTestAccess::check(folders, out.path(), "a/new/x.txt");
  fs::create_directories(elsewhere / "new");
  platform::FolderHandle last = OutputFoldersTestAccess::descend(folders, checked);
  fs::rename(out / "a/new", out / "a/new-moved");
  ASSERT_EQ(::symlink((elsewhere / "new").c_str(), (out / "a/new").c_str()), 0);
  files::saveFileUniqueAt(last, "x.txt", "result");
  EXPECT_EQ(readText(out / "a/new-moved/x.txt"), "result");
  EXPECT_TRUE(fs::is_empty(elsewhere / "new"));

  // The output folder itself swapped after the check: the held folder is the one written to.
  checked = OutputFoldersTestAccess::check(folders, out.path(), "top.txt");
  TempDir base;
  fs::rename(out.path(), base / "moved");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), out.path().c_str()), 0);
  last = OutputFoldersTestAccess::descend(folders, checked);
  files::saveFileUniqueAt(last, "top.txt", "top");
  EXPECT_EQ(readText(base / "moved/top.txt"), "top");
  EXPECT_FALSE(fs::exists(elsewhere / "top.txt"));
  fs::remove(out.path());
  fs::rename(base / "moved", out.path());
}

// The process's umask for the length of a test.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A result of a private file stays private: outputs and the folders made for them take the
// source's permission bits, never more open than the umask allows.
TEST(OutputModes, OutputsAndTheFoldersMadeForThemTakeTheSourcesBits) {
  EXPECT_EQ(files::outputModesFor(0600).file, 0600u);
  EXPECT_EQ(files::outputModesFor(0600).folder, 0700u);
  EXPECT_EQ(files::outputModesFor(0755).file, 0644u);
  EXPECT_EQ(files::outputModesFor(0755).folder, 0755u);
  EXPECT_EQ(files::outputModesFor(0640).folder, 0750u);
  EXPECT_EQ(files::outputModesFor(0604).folder, 0705u);

  struct Case {
    unsigned source;
    mode_t umask;
    unsigned file;
    unsigned folder;
  } cases[] = {
      {0600, 022, 0600, 0700},
      {0644, 022, 0644, 0755},
      {0666, 002, 0664, 0775},
      {0644, 077, 0600, 0700},  // never more open than the umask allows
      {0755, 022, 0644, 0755},  // never executable
  };
  for (const Case& c : cases) {
    Umask mask(c.umask);
    TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "out/kept");
    ::chmod((dir / "out/kept").c_str(), 0777);
    const std::string source = dir / "src/scan.png";
    writeText(source, "png");
    ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
    AppService app;
    MethodRegistry registry;
    registerAppService(registry, app);
    app.takeDrop({source});
    app.outputFolders().grant(dir / "out");
    auto call = [&](const char* method, const Json& args) {
      return registry.invoke(fnv1a32(std::string("main.AppService.") + method), args.dump()).get<std::string>();
    };
    const std::string in = call("SaveFileUniqueIn", Json::array({dir / "out", "kept/made/deeper/scan.png.txt",
                                                                 base64Encode("text"), source}));
    EXPECT_EQ(in, dir / "out/kept/made/deeper/scan.png.txt");
    EXPECT_EQ(modeOf(in), c.file) << std::oct << c.source;
    EXPECT_EQ(modeOf(dir / "out/kept/made"), c.folder) << std::oct << c.source;
    EXPECT_EQ(modeOf(dir / "out/kept/made/deeper"), c.folder) << std::oct << c.source;
    EXPECT_EQ(modeOf(dir / "out/kept"), 0777u);  // a folder already there is left as it is
    const std::string beside = call("SaveFileUnique", Json::array({dir / "src/scan.png.md", base64Encode("md"), source}));
    EXPECT_EQ(modeOf(beside), c.file) << std::oct << c.source;
  }

  // Only a file handed over names the bits; an empty source keeps the usual ones.
  Umask mask(022);
  TempDir dir;
  writeText(dir / "picked.png", "png");
  writeText(dir / "other.png", "png");
  AppService app;
  app.takeDrop({dir / "picked.png"});
  EXPECT_EQ(errorOf([&] { app.saveFileUnique(dir / "x.txt", "x", dir / "other.png"); }),
            "refusing to save the output of \"" + (dir / "other.png") + "\": access denied: \"" + (dir / "other.png") +
                "\" was not chosen in this session");
  EXPECT_FALSE(fs::exists(dir / "x.txt"));
  EXPECT_EQ(modeOf(app.saveFileUnique(dir / "y.txt", "y")), 0644u);
  // A picked image swapped for another file names no bits either.
  fs::rename(dir / "picked.png", dir / "picked-before.png");
  writeText(dir / "picked.png", "another");
  ::chmod((dir / "picked.png").c_str(), 0644);
  EXPECT_NE(errorOf([&] { app.saveFileUnique(dir / "z.txt", "z", dir / "picked.png"); }).find("refusing to save the output of"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "z.txt"));
}

}  // namespace
}  // namespace quillan
