/*
 * Tests the per-installation id kept under quillan/ in a given data folder. The first call writes
 * a fresh 36-character version-4 id with owner-only permissions, and later calls return any
 * accepted stored form without rewriting the file. Unreadable content is replaced, concurrent
 * first calls settle on one id, and unusable locations report the failing operation.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "services/app/installation_id.h"
#include "test_helpers.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;
using testing::modeOf;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// Each test gets its own temporary root, so an id created in one test never reaches another.
class InstallationId : public ::testing::Test {
 protected:
  TempDir root;
  std::string idFile() { return root / "quillan/installation-id"; }
  void store(const std::string& content) {
    fs::create_directories(root / "quillan");
    writeText(idFile(), content);
  }
};

TEST_F(InstallationId, FirstCallCreatesAPrivateCanonicalId) {
  std::string id = files::installationId(root.path());
  ASSERT_EQ(id.size(), 36u);
  // Position 14 holds the version digit of the 8-4-4-4-12 form, so '4' marks a randomly generated
  // id.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(readText(idFile()), id);  // no line break
  EXPECT_EQ(modeOf(idFile()), 0600u);
  EXPECT_EQ(modeOf(root / "quillan"), 0700u);
  EXPECT_EQ(files::installationId(root.path()), id);
  // Nothing but the id is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "quillan"), {}), 1);
}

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
    // The accepted forms include surrounding whitespace, upper case, no dashes, braces and a urn
    // prefix. The trimmed text is returned, but the file keeps its exact bytes.
    EXPECT_EQ(readText(idFile()), c.content) << "the file must not be rewritten";
  }
}

TEST_F(InstallationId, BadContentIsReplacedByAFreshId) {
  for (const char* bad : {"hello", "", "6ba7b810-9dad-11d1-80b4", "\n\n"}) {
    store(bad);
    ::chmod(idFile().c_str(), 0644);
    std::string id = files::installationId(root.path());
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(readText(idFile()), id);
    // The file was loosened to 0644 above, so this shows the replacement comes back owner-only
    // instead of keeping the old mode.
    EXPECT_EQ(modeOf(idFile()), 0600u);
  }
}

TEST_F(InstallationId, OverlappingFirstCallsAgreeOnOneId) {
  for (int round = 0; round < 20; ++round) {
    TempDir fresh;
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    // Each round, eight threads race on an empty folder, and all must return the one id that ends
    // up in the file.
    for (auto& id : ids) threads.emplace_back([&] { id = files::installationId(fresh.path()); });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids.front());
    EXPECT_EQ(readText(fresh / "quillan/installation-id"), ids.front());
  }
}

TEST_F(InstallationId, UnusableLocationsFail) {
  EXPECT_EQ(errorOf([] { files::installationId(""); }), "could not determine the user's application-data folder");
  fs::create_directories(idFile());  // a folder where the file should be
  EXPECT_EQ(errorOf([&] { files::installationId(root.path()); }), "read " + idFile() + ": Is a directory");
  TempDir other;
  writeText(other / "quillan", "a file, not a folder");
  EXPECT_NE(errorOf([&] { files::installationId(other.path()); }).find("mkdir " + (other / "quillan")),
            std::string::npos);
}

}  // namespace
}  // namespace quillan
