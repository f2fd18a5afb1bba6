// The engine's view of host files: path normalisation and confinement to the mounts.
#include "mounts.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "pdf_fixtures.h"

namespace quillan::pdf {
namespace {

namespace fs = std::filesystem;
using quillan::testing::TempFolder;
using quillan::testing::writeFile;

// normalize always yields an absolute path with no empty, "." or ".." segments. A ".." at the root
// is dropped rather than kept, so "/../../etc/passwd" comes out as "/etc/passwd" and can only name
// what lies under the mounts.
TEST(Mounts, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/a/b", "/a/b"},
      {"//a///b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"relative/x", "/relative/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(MountTable::normalize(c.in), c.out) << c.in;
  // join reads the second argument relative to the first unless it is absolute, and normalizes the
  // result: "/usr" plus "../.." climbs to "/" and stops there.
  EXPECT_EQ(MountTable::join("/usr/share", "fonts/a.ttf"), "/usr/share/fonts/a.ttf");
  EXPECT_EQ(MountTable::join("/usr/share", "/abs"), "/abs");
  EXPECT_EQ(MountTable::join("/usr", "../.."), "/");
}

TEST(Mounts, ResolvesInsideAndRefusesOutside) {
  TempFolder tmp;
  writeFile(tmp / "docs" / "a.pdf", "x");
  writeFile(tmp / "secret" / "s.txt", "x");
  fs::create_directories(tmp / "docs" / "sub");
#ifndef _WIN32
  // (Windows links need a privilege ordinary users lack; the program never makes any.)
  fs::create_symlink(tmp / "secret", tmp / "docs" / "escape");
  fs::create_symlink(tmp / "docs" / "a.pdf", tmp / "docs" / "sub" / "inside");
#endif

  const MountTable table({Mount{"/c", (tmp / "docs").string()}});
  // resolve hands back host paths with links resolved, so expectations are built from the
  // canonical folder, not from tmp as written.
  const std::string docs = fs::canonical(tmp / "docs").string();

  auto ok = table.resolve("/c/a.pdf");
  EXPECT_EQ(ok.error, 0);
  EXPECT_EQ(fs::path(ok.hostPath), fs::path(docs) / "a.pdf");
  EXPECT_EQ(table.resolve("/c").hostPath, docs);
  // ".." is settled during normalization, before any lookup, so a path that dips into sub and back
  // out is still inside the mount.
  EXPECT_EQ(table.resolve("/c/sub/../a.pdf").error, 0);
#ifndef _WIN32
  // A link that stays inside the mount is followed.
  EXPECT_EQ(table.resolve("/c/sub/inside").hostPath, docs + "/a.pdf");
#endif

  // Outside every mount, climbing out with "..", or through a link: not there.
  EXPECT_EQ(table.resolve("/d/a.pdf").error, ENOENT);
  // This normalizes to "/secret/s.txt", which no mount covers. ENOENT is also what a missing file
  // inside the mount gets, so the two cannot be told apart.
  EXPECT_EQ(table.resolve("/c/../secret/s.txt").error, ENOENT);
  EXPECT_EQ(table.resolve("/c/missing.pdf").error, ENOENT);
  // Mount prefixes match whole segments only: "/cx" does not fall under "/c".
  EXPECT_EQ(table.resolve("/cx/a.pdf").error, ENOENT);

#ifndef _WIN32
  // Once resolved, the link's target lies outside the mount folder, so following it is refused as
  // ENOENT.
  EXPECT_EQ(table.resolve("/c/escape/s.txt").error, ENOENT);
  // Without following the last link, the link itself is named (it lies inside the mount).
  auto link = table.resolve("/c/escape", false);
  EXPECT_EQ(link.error, 0);
  EXPECT_EQ(link.hostPath, docs + "/escape");
#endif
}

// With mounts at "/" and "/usr/share/fonts", the longer prefix serves the fonts path. A denied
// host folder under a mount answers EACCES, both for the folder itself and for what is inside it.
TEST(Mounts, LongestPrefixWinsAndDeniedFoldersStayHidden) {
  TempFolder tmp;
  writeFile(tmp / "root" / "file.txt", "x");
  writeFile(tmp / "root" / "hidden" / "h.txt", "x");
  writeFile(tmp / "fonts" / "f.ttf", "x");
  const MountTable table({Mount{"/", (tmp / "root").string()}, Mount{"/usr/share/fonts", (tmp / "fonts").string()}},
                         {(tmp / "root" / "hidden").string()});
  EXPECT_EQ(table.resolve("/file.txt").error, 0);
  EXPECT_EQ(table.resolve("/usr/share/fonts/f.ttf").hostPath, fs::canonical(tmp / "fonts" / "f.ttf").string());
  EXPECT_EQ(table.resolve("/hidden/h.txt").error, EACCES);
  EXPECT_EQ(table.resolve("/hidden").error, EACCES);
}

// A mount whose host folder does not exist resolves nothing, and an empty table has not even a
// root.
TEST(Mounts, MissingMountFolderShowsNothing) {
  const MountTable table({Mount{"/x", "/definitely/not/here"}});
  EXPECT_EQ(table.resolve("/x/a").error, ENOENT);
  EXPECT_EQ(MountTable().resolve("/").error, ENOENT);
}

TEST(Mounts, AMemoryFileIsTheOnlyThingAtItsPath) {
  TempFolder tmp;
  writeFile(tmp / "fonts" / "f.ttf", "x");
  auto file = std::make_shared<host::MemoryFile>();
  file->bytes = std::make_shared<const std::string>("%PDF-1.7");
  MountTable table({Mount{"/usr/share/fonts", (tmp / "fonts").string()}});
  // The lookups below reach the memory file as "/doc/document.pdf". The fonts mount stays beside
  // it.
  table.addMemoryFile(kDocumentEnginePath, file);

  const auto doc = table.resolve("/doc/document.pdf");
  EXPECT_EQ(doc.error, 0);
  EXPECT_TRUE(host::isMemoryPath(doc.hostPath));
  // Any spelling that normalizes to the same path reaches the same memory file.
  EXPECT_EQ(table.resolve("//doc/./x/../document.pdf").hostPath, doc.hostPath);
  // Treating the file as a folder gives ENOTDIR. Only the one registered name exists under "/doc",
  // and "/doc" itself resolves to nothing even though isVirtualFolder lists it.
  EXPECT_EQ(table.resolve("/doc/document.pdf/x").error, ENOTDIR);
  EXPECT_EQ(table.resolve("/doc/other.pdf").error, ENOENT);
  EXPECT_EQ(table.resolve("/doc").error, ENOENT);
  std::vector<std::string> entries;
  EXPECT_TRUE(table.isVirtualFolder("/doc", &entries));
  EXPECT_EQ(entries, std::vector<std::string>{"document.pdf"});
  entries.clear();
  EXPECT_TRUE(table.isVirtualFolder("/", &entries));
  // The root lists the first segment of the mount and of the memory file, "usr" then "doc".
  EXPECT_EQ(entries, (std::vector<std::string>{"usr", "doc"}));
  EXPECT_FALSE(table.isVirtualFolder("/doc/document.pdf"));
  // Nothing of the host besides the fonts: not its files, not its root.
  EXPECT_EQ(table.resolve((tmp / "fonts" / "f.ttf").string()).error, ENOENT);
  EXPECT_EQ(table.resolve("/etc/passwd").error, ENOENT);
  EXPECT_EQ(table.resolve("/usr/share/fonts/f.ttf").error, 0);

  // Copies share the file; it stays reachable while one of them lives.
  std::string hostPath;
  {
    // The copy keeps the memory file registered after the original is replaced by an empty table.
    // Once the copy goes out of scope, the host path no longer stats.
    MountTable copy = table;
    table = MountTable();
    hostPath = copy.resolve(kDocumentEnginePath).hostPath;
    host::FileInfo info;
    EXPECT_EQ(host::statPath(hostPath, true, info), 0);
    EXPECT_EQ(info.size, 8u);
  }
  host::FileInfo info;
  EXPECT_EQ(host::statPath(hostPath, true, info), ENOENT);
}

TEST(Mounts, WithinFolder) {
  // isWithinFolder compares whole segments. A trailing slash on the folder is allowed, "/ab" is
  // not inside "/a", and an empty folder contains nothing.
  EXPECT_TRUE(isWithinFolder("/a/b", "/a"));
  EXPECT_TRUE(isWithinFolder("/a", "/a"));
  EXPECT_TRUE(isWithinFolder("/a/b", "/a/"));
  EXPECT_TRUE(isWithinFolder("/anything", "/"));
  EXPECT_FALSE(isWithinFolder("/ab", "/a"));
  EXPECT_FALSE(isWithinFolder("/a", "/a/b"));
  EXPECT_FALSE(isWithinFolder("/a", ""));
}

}  // namespace
}  // namespace quillan::pdf
