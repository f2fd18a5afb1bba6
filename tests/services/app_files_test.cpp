/*
 * Tests the local file helpers against real temporary folders: extension parsing, image filtering,
 * folder scans, whole-file reads, saves that never replace an existing file, the stored
 * installation id, and the check on addresses handed to a browser. Each test makes its own
 * TempDir, writes inputs with writeFile, then compares results and the exact error text against
 * what it expects; errorOf turns a NativeError into that text. Some tests run one call from
 * several threads at once to show that overlapping callers get distinct files or agree on one id.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app_files.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;

// A fresh folder made by mkdtemp under the system temp path, removed with everything in it when
// the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quillan-files-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's own writable buffer,
    // which data() gives since C++17.
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are added back first so that a folder a test left unwritable cannot make
    // remove_all fail; errors go to ec because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  // Joins with a plain slash and no normalisation, so "a/b" names a nested path and the result
  // matches the strings the code under test builds.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps only the nine permission bits; a failed stat leaves st zeroed, so a missing path reads as
// 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Any exception other than NativeError passes through and fails the test; a call that returns
// gives "(no error)".
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const NativeError& e) {
    return e.what();
  }
  return "(no error)";
}

// A dot before the last separator of either kind does not count: "C:\a.b\file" gives "", while
// "trailing." gives "." and "dir/.hidden" gives ".hidden".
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
  // "x.jpg.txt" is judged by ".txt" and "C:\a.png\b" by its last component, so neither passes.
  for (const char* p : {"image", "x.gif", "x.tiff", "dir.jpg/file", "x.jpg.txt", ".", "C:\\a.png\\b"}) {
    EXPECT_FALSE(files::isSupportedImagePath(p)) << p;
  }
  std::vector<std::string> chosen{"/a/one.png", "/a/two.gif", "/a/three.HEIC", "/a/four"};
  EXPECT_EQ(files::keepSupportedImages(chosen), (std::vector<std::string>{"/a/one.png", "/a/three.HEIC"}));
}

TEST(ScanFolder, KeepsDirectPdfEntriesInCodeOrder) {
  TempDir dir;
  writeFile(dir / "b.pdf", "b");
  writeFile(dir / "a.PDF", "a");
  writeFile(dir / "c.txt", "c");
  // Entries are ordered by byte value, and 'B' (0x42) sorts before 'a' (0x61), giving B.pdf,
  // a.PDF, b.pdf; the folder d.pdf is neither listed nor entered.
  writeFile(dir / "B.pdf", "B");  // upper case sorts before lower case
  fs::create_directory(dir / "d.pdf");
  writeFile(dir / "d.pdf/inner.pdf", "x");
  EXPECT_EQ(files::scanFolder(dir.path(), files::FolderScan::Pdf),
            (std::vector<std::string>{dir / "B.pdf", dir / "a.PDF", dir / "b.pdf"}));
}

TEST(ScanFolder, KeepsSupportedImagesOnly) {
  TempDir dir;
  for (const char* name : {"photo.JPEG", "scan.heif", "image", "x.gif", "z.webp"}) writeFile(dir / name, "x");
  fs::create_directory(dir / "sub.png");
  EXPECT_EQ(files::scanFolder(dir.path(), files::FolderScan::Image),
            (std::vector<std::string>{dir / "photo.JPEG", dir / "scan.heif", dir / "z.webp"}));
  // A folder given with its trailing separator gets no second one.
  EXPECT_EQ(files::scanFolder(dir.path() + "/", files::FolderScan::Image).front(), dir / "photo.JPEG");
}

TEST(ScanFolder, EmptyFolderGivesEmptyListAndMissingFolderFails) {
  TempDir dir;
  EXPECT_TRUE(files::scanFolder(dir.path(), files::FolderScan::Pdf).empty());
  EXPECT_EQ(errorOf([&] { files::scanFolder(dir / "missing", files::FolderScan::Pdf); }),
            "open " + (dir / "missing") + ": No such file or directory");
}

TEST(ReadLocalFile, ReturnsAllBytesOrTheSystemError) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7));
  writeFile(dir / "blob.bin", data);
  EXPECT_EQ(files::readLocalFile(dir / "blob.bin"), data);
  writeFile(dir / "empty", "");
  EXPECT_EQ(files::readLocalFile(dir / "empty"), "");
  EXPECT_EQ(errorOf([&] { files::readLocalFile(dir / "nope.jpg"); }),
            "open " + (dir / "nope.jpg") + ": No such file or directory");
  EXPECT_EQ(errorOf([&] { files::readLocalFile(dir.path()); }), "read " + dir.path() + ": Is a directory");
}

// The number goes before the last extension ("archive.tar (2).gz"), and a gap is filled first:
// with (3) taken, (2) is chosen.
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
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& e : c.existing) writeFile(dir / e, "old");
    std::string got = files::saveFileUnique(dir / c.wanted, "new content");
    EXPECT_EQ(got, dir / c.written);
    EXPECT_EQ(readFile(got), "new content");
    // Only the owner's read and write bits are checked, since the rest depend on the umask.
    EXPECT_EQ(modeOf(got) & 0600, 0600u);
    for (const auto& e : c.existing) EXPECT_EQ(readFile(dir / e), "old") << "overwrote " << e;
  }
}

TEST(SaveFileUnique, FolderWithDotKeepsNumberAtTheEnd) {
  TempDir dir;
  fs::create_directory(dir / "a.b");
  writeFile(dir / "a.b/file", "old");
  EXPECT_EQ(files::saveFileUnique(dir / "a.b/file", "x"), dir / "a.b/file (2)");
}

// The plain name and (2) through (120) are taken, so (121) is the first free name, showing the
// search has no cap.
TEST(SaveFileUnique, ManyTakenNamesHaveNoLimit) {
  TempDir dir;
  writeFile(dir / "p.txt", "");
  for (int n = 2; n <= 120; ++n) writeFile(dir / ("p (" + std::to_string(n) + ").txt"), "");
  EXPECT_EQ(files::saveFileUnique(dir / "p.txt", "x"), dir / "p (121).txt");
}

TEST(SaveFileUnique, MissingFolderFailsOnTheFirstCandidate) {
  TempDir dir;
  std::string wanted = dir / "missing/Report.docx";
  EXPECT_EQ(errorOf([&] { files::saveFileUnique(wanted, "x"); }),
            "failed to create \"" + wanted + "\": No such file or directory");
}

// Forty rounds give the race between two writers of out.md a chance to show; the two names must be
// the first two candidates, each holding its own writer's text, so neither write replaced the
// other.
TEST(SaveFileUnique, OverlappingCallsForOneNameGetDifferentFiles) {
  for (int round = 0; round < 40; ++round) {
    TempDir dir;
    std::string a, b;
    std::thread t1([&] { a = files::saveFileUnique(dir / "out.md", "first file"); });
    std::thread t2([&] { b = files::saveFileUnique(dir / "out.md", "second file"); });
    t1.join();
    t2.join();
    ASSERT_NE(a, b);
    EXPECT_EQ(std::set<std::string>({a, b}), std::set<std::string>({dir / "out.md", dir / "out (2).md"}));
    EXPECT_EQ(readFile(a), "first file");
    EXPECT_EQ(readFile(b), "second file");
  }
}

// A 4096-byte file-size limit makes the write fail part-way; SIGXFSZ is ignored so the write
// returns "File too large" instead of killing the process, and both settings are restored right
// after the call.
TEST(SaveFileUnique, FailedWriteLeavesNoPartialFile) {
  TempDir dir;
  // A file-size limit makes the write stop part-way, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error = errorOf([&] { files::saveFileUnique(dir / "big.bin", std::string(100000, 'x')); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(error, "failed to write \"" + (dir / "big.bin") + "\": File too large");
  EXPECT_FALSE(fs::exists(dir / "big.bin"));
  // The folder must be empty afterwards: no partial output and no temporary file is left behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// root stands in for the application-data folder; the id lives at quillan/installation-id below
// it.
class InstallationId : public ::testing::Test {
 protected:
  TempDir root;
  std::string idFile() { return root / "quillan/installation-id"; }
  void store(const std::string& content) {
    fs::create_directories(root / "quillan");
    writeFile(idFile(), content);
  }
};

TEST_F(InstallationId, FirstCallCreatesAPrivateCanonicalId) {
  std::string id = files::installationId(root.path());
  // 36 characters is the hyphenated form, and character 14 being '4' is the version digit of a
  // random UUID.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(readFile(idFile()), id);  // no line break
  EXPECT_EQ(modeOf(idFile()), 0600u);
  EXPECT_EQ(modeOf(root / "quillan"), 0700u);
  EXPECT_EQ(files::installationId(root.path()), id);
  // Nothing but the id is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "quillan"), {}), 1);
}

// Upper case, surrounding whitespace, no hyphens, braces and a urn prefix in any case are all
// accepted; the id comes back trimmed while the file keeps its bytes.
TEST_F(InstallationId, StoredIdInAnyAcceptedFormIsReturnedAsStored) {
  struct Case {
    std::string content, id;
  } cases[] = {
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\n", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},
      {"  6ba7b810-9dad-11d1-80b4-00c04fd430c8\r\n", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"6ba7b8109dad11d180b400c04fd430c8", "6ba7b8109dad11d180b400c04fd430c8"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},
      {"URN:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8\t", "URN:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
  };
  for (const auto& c : cases) {
    store(c.content);
    EXPECT_EQ(files::installationId(root.path()), c.id);
    EXPECT_EQ(readFile(idFile()), c.content) << "the file must not be rewritten";
  }
}

TEST_F(InstallationId, BadContentIsReplacedByAFreshId) {
  for (const char* bad : {"hello", "", "6ba7b810-9dad-11d1-80b4", "\n\n"}) {
    store(bad);
    ::chmod(idFile().c_str(), 0644);
    std::string id = files::installationId(root.path());
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(readFile(idFile()), id);
    EXPECT_EQ(modeOf(idFile()), 0600u);
  }
}

// Eight threads call at once on a fresh folder each round; every one must return the same id, and
// that id must be the one stored.
TEST_F(InstallationId, OverlappingFirstCallsAgreeOnOneId) {
  for (int round = 0; round < 20; ++round) {
    TempDir fresh;
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids) threads.emplace_back([&] { id = files::installationId(fresh.path()); });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids.front());
    EXPECT_EQ(readFile(fresh / "quillan/installation-id"), ids.front());
  }
}

TEST_F(InstallationId, UnusableLocationsFail) {
  // An empty root is refused up front; a folder at the id path fails when read, and a plain file
  // where the quillan folder belongs fails at mkdir.
  EXPECT_EQ(errorOf([] { files::installationId(""); }), "could not determine the user's application-data folder");
  fs::create_directories(idFile());  // a folder where the file should be
  EXPECT_EQ(errorOf([&] { files::installationId(root.path()); }), "read " + idFile() + ": Is a directory");
  TempDir other;
  writeFile(other / "quillan", "a file, not a folder");
  EXPECT_NE(errorOf([&] { files::installationId(other.path()); }).find("mkdir " + (other / "quillan")),
            std::string::npos);
}

// Only http and https with a host, in any case, and mailto pass; other schemes, a missing or empty
// host, control characters, local and network paths are all refused with the same message.
TEST(BrowserAddress, OnlyWebAndMailAddressesPass) {
  for (const char* ok : {"https://quillan.app/pricing", "http://127.0.0.1:8787/app/profile", "HTTPS://EXAMPLE.COM",
                         "mailto:support@quillan.app", "mailto:support@quillan.app?subject=Hello World",
                         "https://user@host/x", "http://[::1]:80/"}) {
    EXPECT_NO_THROW(files::checkBrowserUrl(ok)) << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "C:\\Windows\\System32\\calc.exe", "/usr/bin/xterm",
                          "javascript:alert(1)", "http:example.com", "http://", "https:///path", "ms-settings:display",
                          "", "smb://host/share", "http://a\nb", "notes.txt", "\\\\server\\share\\run.exe",
                          "shell:startup", "vbscript:x", "http://:80/"}) {
    std::string error = errorOf([&] { files::checkBrowserUrl(bad); });
    EXPECT_NE(error.find("only http, https and mailto addresses can be opened"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace quillan
