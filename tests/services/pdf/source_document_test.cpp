// The host's reading of a PDF before the engine sees it: no links, the granted file only, a
// deadline of its own, and the fingerprint a paused job is bound to.
#include "services/pdf/source_document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "pdf_fixtures.h"
#include "stalling_fs.h"
#include "test_helpers.h"

namespace quillan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quillan::testing::StallingFs;
using quillan::testing::TempFolder;
using quillan::testing::writeFile;

std::string sourceError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const SourceError& e) {
    return e.what();
  } catch (const NativeError& e) {
    return std::string("refused: ") + e.what();
  }
  return "(no error)";
}

std::string patterned(std::size_t size, int seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

TEST(SourceDocument, ReadsTheWholeFileAndItsFingerprint) {
  TempFolder tmp;
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{65536}, std::size_t{131072},
                           std::size_t{3 << 20}}) {
    const std::string data = patterned(size, 5);
    const std::string path = writeFile(tmp / ("doc" + std::to_string(size) + ".pdf"), data).string();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const SourceDocument doc = readSourceDocument(path, std::nullopt);
    ASSERT_TRUE(doc.bytes);
    EXPECT_EQ(*doc.bytes, data) << size;
    EXPECT_EQ(doc.fingerprint.size, size);
    EXPECT_EQ(doc.fingerprint.modifiedMs, st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000);
    const std::size_t edge = std::min<std::size_t>(size, 65536);
    EXPECT_EQ(doc.fingerprint.digest, sha256Hex(data.substr(0, edge) + data.substr(size - edge))) << size;
    EXPECT_EQ(doc.fingerprint.digest.size(), 64u);
    EXPECT_EQ(doc.status.identity.file, static_cast<std::uint64_t>(st.st_ino));
  }
  // The digest covers both ends: a change in the last byte shows, so does one in the first.
  const std::string data = patterned(1 << 20, 9);
  std::string lastChanged = data;
  lastChanged.back() ^= 1;
  std::string firstChanged = data;
  firstChanged.front() ^= 1;
  EXPECT_NE(edgeDigest(data), edgeDigest(lastChanged));
  EXPECT_NE(edgeDigest(data), edgeDigest(firstChanged));
}

TEST(SourceDocument, RefusesLinksOtherFilesAndTheOversized) {
  TempFolder tmp;
  const std::string pdf = writeFile(tmp / "a.pdf", "%PDF-1.7 a").string();
  const std::string other = writeFile(tmp / "b.pdf", "%PDF-1.7 b").string();
  fs::create_symlink(pdf, tmp / "link.pdf");
  fs::create_directories(tmp / "folder.pdf");
  ASSERT_EQ(::mkfifo((tmp / "pipe.pdf").c_str(), 0600), 0);
  struct stat st {};
  ASSERT_EQ(::stat(pdf.c_str(), &st), 0);
  const platform::FileIdentity granted{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};

  const std::string link = (tmp / "link.pdf").string();
  const std::string folder = (tmp / "folder.pdf").string();
  const std::string pipe = (tmp / "pipe.pdf").string();
  const std::string missing = (tmp / "missing.pdf").string();
  struct Case {
    std::string path;
    std::optional<platform::FileIdentity> expected;
    std::uint64_t maxBytes;
    std::string error;
  } cases[] = {
      {pdf, granted, kMaxSourceBytes, "(no error)"},
      {link, std::nullopt, kMaxSourceBytes, "refusing to open \"" + link + "\": it is a link, and links are not followed"},
      {folder, std::nullopt, kMaxSourceBytes, "refusing to open \"" + folder + "\": it is a folder"},
      // A pipe is refused at once, not waited on.
      {pipe, std::nullopt, kMaxSourceBytes, "refusing to open \"" + pipe + "\": not a regular file"},
      {missing, std::nullopt, kMaxSourceBytes, "open " + missing + ": No such file or directory"},
      {other, granted, kMaxSourceBytes,
       "refused: access denied: \"" + other + "\" was replaced by another file after it was chosen; add it again"},
      {pdf, granted, 4, "refusing to open \"" + pdf + "\": the file is larger than 0 MiB"},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    EXPECT_EQ(sourceError([&] { readSourceDocument(c.path, c.expected, SourceLimits{c.maxBytes, 10s}); }), c.error)
        << c.path;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A drive that stops answering: the read is given up after the stall limit, the caller goes on,
// and the stuck thread ends once the drive is gone.
TEST(SourceDocument, AReadThatNeverAnswersTimesOut) {
  const int stalledBefore = stalledSourceReads();
  {
    StallingFs drive("hung.pdf", patterned(200000, 1), /*stall=*/true);
    if (!drive.ok()) GTEST_SKIP() << drive.reason();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sourceError([&] { readSourceDocument(drive.path(), std::nullopt, SourceLimits{kMaxSourceBytes, 400ms}); }),
              "reading \"" + drive.path() + "\" stalled: nothing came for 400 ms (a network drive or device that does "
              "not answer?)");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
    EXPECT_GE(drive.readsSeen(), 1);
    EXPECT_EQ(stalledSourceReads(), stalledBefore + 1);
  }
  // The drive is gone: its waiting read fails and the thread ends.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stalledSourceReads() != stalledBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(stalledSourceReads(), stalledBefore);
}

// A slow drive that keeps delivering is not a stalled one: the limit counts from the last bytes.
TEST(SourceDocument, ASlowButMovingReadFinishes) {
  const std::string data = patterned(12 * 4096, 3);
  StallingFs drive("slow.pdf", data, /*stall=*/false, 60ms, 4096);
  if (!drive.ok()) GTEST_SKIP() << drive.reason();
  const auto started = std::chrono::steady_clock::now();
  const SourceDocument doc = readSourceDocument(drive.path(), std::nullopt, SourceLimits{kMaxSourceBytes, 300ms});
  EXPECT_GT(std::chrono::steady_clock::now() - started, 300ms);  // longer than the limit in all
  EXPECT_EQ(*doc.bytes, data);
  EXPECT_GE(drive.readsSeen(), 12);
}

}  // namespace
}  // namespace quillan
