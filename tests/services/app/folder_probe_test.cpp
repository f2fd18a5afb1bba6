/*
 * Tests the folder write probe: on a writable folder it must succeed and leave nothing behind, and
 * on a missing folder or a file it must give the system's reason. It also checks that a folder's
 * PDFs are counted by extension, and that the registered service method refuses any folder that no
 * handed-over file lives in.
 */
#include "services/app/folder_probe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "services/app/app_service.h"
#include "test_helpers.h"

namespace quillan {
namespace {

using testing::errorOf;
using testing::TempDir;
using testing::writeText;

constexpr std::uint32_t kProbeId = fnv1a32("main.AppService.ProbeFolderWritable");
// Pins the hash that names the probe method in the registry, so renaming the method or changing
// fnv1a32 breaks the build here.
static_assert(kProbeId == 836906200u);

std::size_t entriesIn(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(FolderProbe, AWritableFolderPassesAndKeepsNothing) {
  TempDir dir;
  writeText(dir / "photo.jpg", "x");
  files::probeFolderWritable(dir.path());
  files::probeFolderWritable(dir.path() + "/");
  // The probe ran twice, once with a trailing separator, yet only photo.jpg remains, so whatever
  // it creates to test writing is removed again.
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(FolderProbe, SaysWhyAFolderCannotBeWritten) {
  TempDir dir;
  writeText(dir / "file", "x");
  struct Case {
    std::string folder;
    std::string cause;
  };
  const Case cases[] = {
      {dir / "gone", "No such file or directory"},
      {dir / "file", "Not a directory"},
  };
  for (const Case& c : cases) {
    std::string error = errorOf([&] { files::probeFolderWritable(c.folder); });
    EXPECT_EQ(error.rfind("cannot write in ", 0), 0u) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
  }
  EXPECT_EQ(errorOf([] { files::probeFolderWritable(""); }), "cannot write in an unnamed folder");
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(FolderProbe, CountsTheFoldersPdfs) {
  TempDir dir;
  writeText(dir / "a.pdf", "%PDF");
  writeText(dir / "B.PDF", "%PDF");
  writeText(dir / "c.jpg", "x");
  std::filesystem::create_directory(dir / "d.pdf");
  // Only a.pdf and B.PDF count: the match ignores case, and the folder d.pdf is not a file. A
  // missing folder gives 0 rather than an error.
  EXPECT_EQ(files::countPdfsInFolder(dir.path()), 2u);
  EXPECT_EQ(files::countPdfsInFolder(dir / "missing"), 0u);
}

TEST(FolderProbe, ProbesOnlyFoldersOfFilesHandedOver) {
  TempDir dir;
  TempDir other;
  writeText(dir / "photo.jpg", "x");
  AppService service;
  MethodRegistry registry;
  registerAppService(registry, service);
  ASSERT_NE(registry.find(kProbeId), nullptr);
  auto probe = [&](const std::string& folder) { return registry.invoke(kProbeId, Json::array({folder}).dump()); };

  // Nothing handed over yet: refused before the disk is touched.
  EXPECT_NE(errorOf([&] { probe(dir.path()); }).find("access denied"), std::string::npos);
  service.takeDrop({dir / "photo.jpg"});
  EXPECT_TRUE(probe(dir.path()).is_null());
  EXPECT_NE(errorOf([&] { probe(other.path()); }).find("access denied"), std::string::npos);
  // dir/../<other's name> climbs out of the handed-over folder into other, and must fail just as
  // other itself does.
  EXPECT_NE(errorOf([&] { probe(dir.path() + "/../" + std::filesystem::path(other.path()).filename().string()); }),
            "(no error)");
  EXPECT_EQ(entriesIn(dir.path()), 1u);
  EXPECT_EQ(entriesIn(other.path()), 0u);
}

}  // namespace
}  // namespace quillan
