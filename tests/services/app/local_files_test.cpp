/*
 * Tests the local file helpers: extension parsing and image-type checks, folder scans that keep
 * only regular PDF or image files, reads checked for size and type, and saveFileUnique.
 * saveFileUnique writes new content under the wanted name or the first free numbered variant and
 * never replaces an existing file. The save tests use overlapping threads, a file-size limit, a
 * full tmpfs and a read-only bind mount, and each checks that no temporary or partial file
 * remains. saveFileUniqueWith takes the publishing step as a function, and cannotPublish answers
 * as a file system with neither a no-replace rename nor hard links.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "services/app/local_files.h"
#include "test_helpers.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;
using testing::modeOf;
using testing::TempDir;
using testing::readText;
using testing::writeText;

// The scan stops at the last dot or at either separator, whichever it meets first from the end.
// For C:\a.b\file the backslash comes before the dot, so the extension is empty, while trailing.
// yields "." and dir/.hidden yields ".hidden".
TEST(PathExtension, ScansBackwardsToTheFirstDotOrSeparator) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {
      {"report.pdf", ".pdf"},       {"archive.tar.gz", ".gz"},   {"C:\\a.b\\file", ""},
      {"/home/u/a.b/file", ""},     {"notes", ""},               {"dir/.hidden", ".hidden"},
      {"trailing.", "."},           {"C:\\out\\Report.docx", ".docx"}, {"", ""},
      {"mixed\\dir.x/file", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(files::pathExtension(c.path), c.ext) << c.path;
}

TEST(SupportedImages, ExtensionDecidesIgnoringCase) {
  for (const char* p : {"a.jpg", "b.JPEG", "c.Png", "d.webp", "e.BMP", "f.heic", "g.HEIF", "/x/photo.JPEG"}) {
    EXPECT_TRUE(files::isSupportedImagePath(p)) << p;
  }
  // Only the final extension counts, so x.jpg.txt is rejected, and a dot inside a folder name such
  // as dir.jpg/file gives no extension at all.
  for (const char* p : {"image", "x.gif", "x.tiff", "dir.jpg/file", "x.jpg.txt", ".", "C:\\a.png\\b"}) {
    EXPECT_FALSE(files::isSupportedImagePath(p)) << p;
  }
  std::vector<std::string> chosen{"/a/one.png", "/a/two.gif", "/a/three.HEIC", "/a/four"};
  // Filtering keeps the input order and drops unsupported paths and paths without an extension.
  EXPECT_EQ(files::keepSupportedImages(chosen), (std::vector<std::string>{"/a/one.png", "/a/three.HEIC"}));
}

TEST(ScanFolder, KeepsDirectPdfEntriesInCodeOrder) {
  TempDir dir;
  writeText(dir / "b.pdf", "b");
  writeText(dir / "a.PDF", "a");
  writeText(dir / "c.txt", "c");
  writeText(dir / "B.pdf", "B");  // upper case sorts before lower case
  fs::create_directory(dir / "d.pdf");
  writeText(dir / "d.pdf/inner.pdf", "x");
  // The result is sorted bytewise: B.pdf, a.PDF, b.pdf. The folder d.pdf and the PDF inside it are
  // left out, since only direct regular files count.
  EXPECT_EQ(files::scanFolder(dir.path(), files::FolderScan::Pdf),
            (std::vector<std::string>{dir / "B.pdf", dir / "a.PDF", dir / "b.pdf"}));
}

TEST(ScanFolder, KeepsSupportedImagesOnly) {
  TempDir dir;
  for (const char* name : {"photo.JPEG", "scan.heif", "image", "x.gif", "z.webp"}) writeText(dir / name, "x");
  fs::create_directory(dir / "sub.png");
  EXPECT_EQ(files::scanFolder(dir.path(), files::FolderScan::Image),
            (std::vector<std::string>{dir / "photo.JPEG", dir / "scan.heif", dir / "z.webp"}));
  // A folder given with its trailing separator gets no second one.
  EXPECT_EQ(files::scanFolder(dir.path() + "/", files::FolderScan::Image).front(), dir / "photo.JPEG");
}

TEST(ScanFolder, SkipsLinksPipesAndDevices) {
  TempDir dir;
  TempDir elsewhere;
  writeText(elsewhere / "secret.pdf", "%PDF");
  writeText(elsewhere / "private.jpg", "jpg");
  fs::create_directory(elsewhere / "inner.pdf");
  writeText(dir / "real.pdf", "%PDF");
  writeText(dir / "real.jpg", "jpg");
  // Every link here, whether to a file, to a folder or dangling, carries a matching extension, as
  // does the pipe, so only the entry's type keeps it out of the scan.
  ASSERT_EQ(::symlink((elsewhere / "secret.pdf").c_str(), (dir / "link.pdf").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere / "private.jpg").c_str(), (dir / "link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere / "inner.pdf").c_str(), (dir / "folder-link.pdf").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone.pdf").c_str(), (dir / "dangling.pdf").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  EXPECT_EQ(files::scanFolder(dir.path(), files::FolderScan::Pdf), (std::vector<std::string>{dir / "real.pdf"}));
  EXPECT_EQ(files::scanFolder(dir.path(), files::FolderScan::Image), (std::vector<std::string>{dir / "real.jpg"}));
  // A dropped link (to a file or to a folder) brings nothing either.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "linked-folder").c_str()), 0);
  // The pipe is refused as well, so of the four dropped paths only real.pdf survives and no image
  // is found.
  files::DroppedFiles dropped =
      files::classifyDropped({dir / "link.pdf", dir / "linked-folder", dir / "pipe.pdf", dir / "real.pdf"});
  EXPECT_EQ(dropped.pdf, (std::vector<std::string>{dir / "real.pdf"}));
  EXPECT_TRUE(dropped.images.empty());
}

TEST(ScanFolder, EmptyFolderGivesEmptyListAndMissingFolderFails) {
  TempDir dir;
  EXPECT_TRUE(files::scanFolder(dir.path(), files::FolderScan::Pdf).empty());
  // A failure carries the failing system call and its strerror text; here the call is the open of
  // the folder.
  EXPECT_EQ(errorOf([&] { files::scanFolder(dir / "missing", files::FolderScan::Pdf); }),
            "open " + (dir / "missing") + ": No such file or directory");
}

TEST(ReadLocalFile, ReturnsAllBytesOrTheSystemError) {
  TempDir dir;
  std::string data;
  // Since 7 is odd, i * 7 runs through every byte value, zero included, which checks that reading
  // neither stops early nor treats the data as text.
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7));
  writeText(dir / "blob.bin", data);
  EXPECT_EQ(files::readLocalFile(dir / "blob.bin"), data);
  writeText(dir / "empty", "");
  EXPECT_EQ(files::readLocalFile(dir / "empty"), "");
  EXPECT_EQ(errorOf([&] { files::readLocalFile(dir / "nope.jpg"); }),
            "open " + (dir / "nope.jpg") + ": No such file or directory");
  EXPECT_EQ(errorOf([&] { files::readLocalFile(dir.path()); }), "read " + dir.path() + ": Is a directory");
  ASSERT_EQ(::symlink((dir / "blob.bin").c_str(), (dir / "link.jpg").c_str()), 0);
  // The link points at a readable file, so the refusal comes from the link itself, before its
  // target is opened.
  EXPECT_EQ(errorOf([&] { files::readLocalFile(dir / "link.jpg"); }),
            "refusing to read \"" + (dir / "link.jpg") + "\": it is a link, and links are not followed");
}

TEST(SaveFileUnique, TakesTheFirstFreeNumberedName) {
  struct Case {
    std::vector<std::string> existing;
    std::string wanted;
    std::string written;
  } cases[] = {
      {{}, "Report.docx", "Report.docx"},
      {{"Report.docx"}, "Report.docx", "Report (2).docx"},
      {{"Report.docx", "Report (2).docx"}, "Report.docx", "Report (3).docx"},
      {{"notes"}, "notes", "notes (2)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
      {{"Report.docx", "Report (3).docx"}, "Report.docx", "Report (2).docx"},
  };
  // The last case leaves (2) free while (3) is taken, showing that numbering starts at 2 and takes
  // the first free number, not one past the highest. For archive.tar.gz the number goes before the
  // final extension only, giving archive.tar (2).gz.
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& e : c.existing) writeText(dir / e, "old");
    std::string got = files::saveFileUnique(dir / c.wanted, "new content");
    EXPECT_EQ(got, dir / c.written);
    EXPECT_EQ(readText(got), "new content");
    // Only the owner's read and write bits are required, so the check holds whatever the umask
    // leaves for others.
    EXPECT_EQ(modeOf(got) & 0600, 0600u);
    for (const auto& e : c.existing) EXPECT_EQ(readText(dir / e), "old") << "overwrote " << e;
  }
}

TEST(SaveFileUnique, FolderWithDotKeepsNumberAtTheEnd) {
  TempDir dir;
  fs::create_directory(dir / "a.b");
  writeText(dir / "a.b/file", "old");
  // The dot in the folder a.b is not an extension of the file, so the number goes at the very end.
  EXPECT_EQ(files::saveFileUnique(dir / "a.b/file", "x"), dir / "a.b/file (2)");
}

TEST(SaveFileUnique, ManyTakenNamesHaveNoLimit) {
  TempDir dir;
  writeText(dir / "p.txt", "");
  for (int n = 2; n <= 120; ++n) writeText(dir / ("p (" + std::to_string(n) + ").txt"), "");
  // With 119 numbered names already taken, the search goes on to 121 instead of stopping at a
  // fixed count.
  EXPECT_EQ(files::saveFileUnique(dir / "p.txt", "x"), dir / "p (121).txt");
}

TEST(SaveFileUnique, MissingFolderFailsOnTheFirstCandidate) {
  TempDir dir;
  std::string wanted = dir / "missing/Report.docx";
  // Without the folder, the first create fails and its error is returned at once; no further names
  // are tried.
  EXPECT_EQ(errorOf([&] { files::saveFileUnique(wanted, "x"); }),
            "failed to create \"" + wanted + "\": No such file or directory");
}

TEST(SaveFileUnique, OverlappingCallsForOneNameGetDifferentFiles) {
  for (int round = 0; round < 40; ++round) {
    TempDir dir;
    std::string a, b;
    std::thread t1([&] { a = files::saveFileUnique(dir / "out.md", "first file"); });
    std::thread t2([&] { b = files::saveFileUnique(dir / "out.md", "second file"); });
    t1.join();
    t2.join();
    ASSERT_NE(a, b);
    // Each round, both threads ask for out.md at once: one gets it, the other gets the next
    // number, and neither's content lands in the other's file.
    EXPECT_EQ(std::set<std::string>({a, b}), std::set<std::string>({dir / "out.md", dir / "out (2).md"}));
    EXPECT_EQ(readText(a), "first file");
    EXPECT_EQ(readText(b), "second file");
  }
}

TEST(SaveFileUnique, FailedWriteLeavesNoPartialFile) {
  TempDir dir;
  // A file-size limit makes the write stop part-way, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes an oversized write fail with EFBIG instead of killing the test process.
  // The limit and the handler are both restored before any check, so later tests run normally.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error = errorOf([&] { files::saveFileUnique(dir / "big.bin", std::string(100000, 'x')); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(error, "failed to write \"" + (dir / "big.bin") + "\": File too large");
  EXPECT_FALSE(fs::exists(dir / "big.bin"));
  // The folder is empty afterwards: neither the claimed name nor any temporary file survives the
  // failed write.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ReadLocalFile, RefusesHugeFilesAndNonFilesBeforeReading) {
  TempDir dir;
  {
    // Sparse: the size is there without the bytes.
    std::ofstream out(dir / "huge.png", std::ios::binary);
  }
  // One byte past kMaxReadFileBytes is enough to be refused, which shows the size is checked
  // before any data is read.
  fs::resize_file(dir / "huge.png", files::kMaxReadFileBytes + 1);
  EXPECT_EQ(errorOf([&] { files::readLocalFile(dir / "huge.png"); }),
            "refusing to read \"" + (dir / "huge.png") + "\": the file is larger than 256 MiB");
  // A pipe named like an image would block the call forever.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  EXPECT_EQ(errorOf([&] { files::readLocalFile(dir / "pipe.jpg"); }),
            "refusing to read \"" + (dir / "pipe.jpg") + "\": not a regular file");
}

TEST(SaveFileUnique, NeverReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  writeText(dir / "Report.docx", "the user's own");
  writeText(dir / "Report (2).docx", "an earlier output");
  // Both existing files keep their content and the new data goes to (3). The name set below shows
  // that no temporary file is left beside them.
  EXPECT_EQ(files::saveFileUnique(dir / "Report.docx", "new"), dir / "Report (3).docx");
  EXPECT_EQ(readText(dir / "Report.docx"), "the user's own");
  EXPECT_EQ(readText(dir / "Report (2).docx"), "an earlier output");
  EXPECT_EQ(readText(dir / "Report (3).docx"), "new");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Report.docx", "Report (2).docx", "Report (3).docx"}));
}

TEST(SaveFileUnique, ManyOverlappingSavesGetDistinctNames) {
  TempDir dir;
  constexpr int kSavers = 8;
  std::vector<std::string> got(kSavers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSavers; ++i) {
    threads.emplace_back([&, i] { got[i] = files::saveFileUnique(dir / "out.csv", "saver " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kSavers));
  for (int i = 0; i < kSavers; ++i) EXPECT_EQ(readText(got[i]), "saver " + std::to_string(i));
  // Eight concurrent saves of one name leave exactly eight files, each holding its own saver's
  // text.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), kSavers);
}

// A small file system of its own for the test, unmounted afterwards; the test is skipped, saying
// why, where this process may not mount one.
class ScratchMount {
 public:
  // A tmpfs of `size` at a fresh folder, or a read-only view of `source` when it is given.
  ScratchMount(const std::string& size, const std::string& readOnlySource = "") {
    // mkdtemp replaces the X's in place, so point_ ends up holding the created folder's name.
    char tmpl[] = "/tmp/quillan-mount-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      reason_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    point_ = tmpl;
    int rc;
    if (readOnlySource.empty()) {
      rc = ::mount("tmpfs", point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str());
    } else {
      // A read-only bind needs two calls, the bind itself and then a remount adding MS_RDONLY.
      // mounted_ is set after the first call, so the destructor unmounts even if the remount
      // fails.
      rc = ::mount(readOnlySource.c_str(), point_.c_str(), nullptr, MS_BIND, nullptr);
      if (rc == 0) {
        mounted_ = true;
        rc = ::mount(nullptr, point_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
      }
    }
    if (rc != 0) {
      reason_ = std::string("cannot mount a scratch file system here (") + std::strerror(errno) + ")";
      return;
    }
    mounted_ = true;
  }
  ~ScratchMount() {
    // MNT_DETACH unmounts lazily, so a handle left open by a failed test does not block it. The
    // folder is removed whether or not a mount succeeded.
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    if (!point_.empty()) ::rmdir(point_.c_str());
  }
  // A failed remount leaves mounted_ true but sets reason_, so ok() has to check both.
  bool ok() const { return mounted_ && reason_.empty(); }
  const std::string& reason() const { return reason_; }
  std::string operator/(const std::string& name) const { return point_ + "/" + name; }
  const std::string& path() const { return point_; }

 private:
  std::string point_;
  std::string reason_;
  bool mounted_ = false;
};

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Publishing as a file system without a no-replace rename and without hard links (FAT, some
// network shares) does: the data is written straight into the claimed name.
platform::MoveResult cannotPublish(const std::string&, const std::string&, std::string*) {
  return platform::MoveResult::Unsupported;
}

TEST(SaveFileUnique, FullDiskLeavesNothingBehindAndSavesOnceThereIsRoom) {
  // 256 KiB of space cannot hold the 1 MiB write below, so each save runs out of room part-way.
  ScratchMount disk("256k");
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  writeText(disk / "Report.docx", "the user's own");
  const std::string big(1 << 20, 'x');
  // The save runs once through rename-based publishing and once writing straight into the claimed
  // name. Both must leave only the user's file, untouched.
  for (bool inPlace : {false, true}) {
    const std::string error = errorOf([&] {
      if (inPlace) files::saveFileUniqueWith(disk / "Report.docx", big, cannotPublish);
      else files::saveFileUnique(disk / "Report.docx", big);
    });
    EXPECT_EQ(error, "failed to write \"" + (disk / "Report.docx") + "\": No space left on device");
    EXPECT_EQ(namesIn(disk.path()), std::set<std::string>{"Report.docx"}) << (inPlace ? "in place" : "renamed");
    EXPECT_EQ(readText(disk / "Report.docx"), "the user's own");
  }
  // What fits is saved, both ways, under the next free names.
  EXPECT_EQ(files::saveFileUnique(disk / "Report.docx", "small"), disk / "Report (2).docx");
  // Report (2) was just taken by the small save, so the in-place save gets (3).
  EXPECT_EQ(files::saveFileUniqueWith(disk / "Report.docx", "in place", cannotPublish), disk / "Report (3).docx");
  EXPECT_EQ(readText(disk / "Report (2).docx"), "small");
  EXPECT_EQ(readText(disk / "Report (3).docx"), "in place");
  EXPECT_EQ(namesIn(disk.path()), (std::set<std::string>{"Report.docx", "Report (2).docx", "Report (3).docx"}));
}

TEST(SaveFileUnique, ReadOnlyFolderFailsCleanly) {
  TempDir dir;
  writeText(dir / "scan.pdf", "%PDF");
  // This is a read-only bind view of dir, so creating any file through it fails with EROFS.
  ScratchMount view("", dir.path());
  if (!view.ok()) GTEST_SKIP() << view.reason();
  for (bool inPlace : {false, true}) {
    const std::string error = errorOf([&] {
      if (inPlace) files::saveFileUniqueWith(view / "scan.txt", "text", cannotPublish);
      else files::saveFileUnique(view / "scan.txt", "text");
    });
    EXPECT_EQ(error, "failed to create \"" + (view / "scan.txt") + "\": Read-only file system");
  }
  // The underlying folder is unchanged after both attempts.
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"scan.pdf"});
}

TEST(SaveFileUnique, WithoutAPublishingStepWritesInPlaceUnderFreeNames) {
  TempDir dir;
  writeText(dir / "notes.md", "old");
  // Even without a publishing step the save skips taken names, giving notes (2).md because
  // notes.md exists.
  EXPECT_EQ(files::saveFileUniqueWith(dir / "notes.md", "first", cannotPublish), dir / "notes (2).md");
  EXPECT_EQ(files::saveFileUniqueWith(dir / "fresh.md", "second", cannotPublish), dir / "fresh.md");
  EXPECT_EQ(readText(dir / "notes.md"), "old");
  EXPECT_EQ(readText(dir / "notes (2).md"), "first");
  EXPECT_EQ(readText(dir / "fresh.md"), "second");
  // No temporary file and no empty claim is left.
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"notes.md", "notes (2).md", "fresh.md"}));
  // Overlapping saves still get a file each.
  std::string a, b;
  std::thread t1([&] { a = files::saveFileUniqueWith(dir / "same.txt", "one", cannotPublish); });
  std::thread t2([&] { b = files::saveFileUniqueWith(dir / "same.txt", "two", cannotPublish); });
  t1.join();
  t2.join();
  EXPECT_EQ(std::set<std::string>({a, b}), std::set<std::string>({dir / "same.txt", dir / "same (2).txt"}));
  // The pair of contents must match the pair of inputs in either order, since which thread wins
  // the bare name is left open.
  EXPECT_EQ(readText(a) + readText(b) == "onetwo" || readText(a) + readText(b) == "twoone", true);
}

}  // namespace
}  // namespace quillan
