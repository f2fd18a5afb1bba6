// The host file calls behind the engine's imports: reads are held to the size a file had when it
// was opened, whatever happens to the file meanwhile.
#include "host_files.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pdf_fixtures.h"

namespace quillan::pdf::host {
namespace {

using quillan::testing::TempFolder;
using quillan::testing::writeFile;

struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
  explicit OpenedFile(const std::filesystem::path& path) {
    fd = openForReading(path.string());
    FileInfo info;
    if (fd >= 0 && statFile(fd, info) == 0) size = info.size;
  }
  ~OpenedFile() {
    if (fd >= 0) closeFile(fd);
  }
  std::string readAll(long long& last) {
    std::string out;
    char buf[7];
    for (;;) {
      last = readFileWithin(fd, buf, sizeof buf, size);
      if (last <= 0) return out;
      out.append(buf, static_cast<std::size_t>(last));
    }
  }
};

TEST(HostFiles, ReadsStopAtTheSizeSeenWhenOpened) {
  TempFolder tmp;
  const auto path = writeFile(tmp / "doc.pdf", "0123456789abcdefghij");

  {
    OpenedFile file(path);
    ASSERT_GE(file.fd, 0);
    EXPECT_EQ(file.size, 20u);
    long long last = -1;
    EXPECT_EQ(file.readAll(last), "0123456789abcdefghij");
    EXPECT_EQ(last, 0);
  }
  {
    // Grown while open (a download still being written): read as it was.
    OpenedFile file(path);
    std::ofstream(path, std::ios::binary | std::ios::app) << "MORE BYTES";
    long long last = -1;
    EXPECT_EQ(file.readAll(last), "0123456789abcdefghij");
    EXPECT_EQ(last, 0);
  }
  {
    // Cut short while open: an error, not a quietly shorter file.
    OpenedFile file(path);
    std::filesystem::resize_file(path, 9);
    long long last = 0;
    EXPECT_EQ(file.readAll(last), "012345678");
    EXPECT_EQ(last, -EIO);
  }
}

TEST(HostFiles, OnlyRegularFilesOpen) {
  TempFolder tmp;
  writeFile(tmp / "in" / "a.pdf", "x");
  EXPECT_EQ(openForReading((tmp / "in").string()), -EISDIR);
  EXPECT_EQ(openForReading((tmp / "missing.pdf").string()), -ENOENT);
}

TEST(HostFiles, MemoryFilesReadLikeFilesWhileRegistered) {
  auto file = std::make_shared<MemoryFile>();
  file->bytes = std::make_shared<const std::string>("0123456789");
  file->modified = 1700000000;
  std::string path;
  int fd = -1;
  {
    MemoryFileRegistration registration(file);
    path = registration.path();
    EXPECT_TRUE(isMemoryPath(path));
    FileInfo info;
    ASSERT_EQ(statPath(path, true, info), 0);
    EXPECT_EQ(info.mode & kTypeMask, kTypeRegular);
    EXPECT_EQ(info.size, 10u);
    EXPECT_EQ(info.modified, 1700000000);
    fd = openForReading(path);
    ASSERT_GE(fd, 0);
  }
  // Unregistered: no longer reachable by its path, but an open descriptor keeps the bytes.
  FileInfo gone;
  EXPECT_EQ(statPath(path, true, gone), ENOENT);
  EXPECT_EQ(openForReading(path), -ENOENT);
  char buf[4];
  EXPECT_EQ(readFile(fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // A duplicate shares the position, as a system descriptor's does.
  const int copy = duplicateFile(fd);
  ASSERT_GE(copy, 0);
  EXPECT_EQ(readFile(copy, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "45");
  EXPECT_EQ(seekFile(fd, 0, 1), 6);
  EXPECT_EQ(seekFile(fd, -3, 2), 7);
  EXPECT_EQ(readFileWithin(fd, buf, 4, 10), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(readFileWithin(fd, buf, 4, 10), 0);
  EXPECT_EQ(seekFile(fd, -1, 0), -EINVAL);
  FileInfo info;
  EXPECT_EQ(statFile(copy, info), 0);
  EXPECT_EQ(info.size, 10u);
  closeFile(fd);
  closeFile(copy);
  EXPECT_EQ(statFile(fd, info), EBADF);
  EXPECT_EQ(readFile(fd, buf, 1), -EBADF);
  // No path of the file system is taken for one.
  EXPECT_FALSE(isMemoryPath("/memory:1"));
  EXPECT_FALSE(isMemoryPath("C:\\memory:1"));
}

}  // namespace
}  // namespace quillan::pdf::host
