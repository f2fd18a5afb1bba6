// The local file services on Windows (run under Windows or Wine): folder scans that skip
// junctions, grants compared in Windows form against the real files' identities, saves that never
// replace and leave no temporary file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/platform.h"
#include "services/app/file_access.h"
#include "services/app/local_files.h"
#include "services/pdf/source_document.h"
#include "win32_links.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using quillan::testing::makeJunction;
using quillan::testing::u8;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const NativeError& e) {
    return e.what();
  }
  return "(no error)";
}

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(platform::tempDir()) / ("quillan-files-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir / "Scans");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
  fs::path dir;
};

TEST_F(WindowsFiles, ScansSkipJunctions) {
  fs::create_directories(dir / "Elsewhere");
  write(dir / "Elsewhere" / "secret.pdf", "%PDF");
  write(dir / "Scans" / "b.PDF", "%PDF");
  write(dir / "Scans" / "a.pdf", "%PDF");
  write(dir / "Scans" / "photo.JPG", "jpg");
  fs::create_directories(dir / "Scans" / "folder.pdf");
  const bool junction = makeJunction(dir / "Scans" / "junction.pdf", dir / "Elsewhere");
  const std::string scans = u8(dir / "Scans");
  EXPECT_EQ(files::scanFolder(scans, files::FolderScan::Pdf),
            (std::vector<std::string>{scans + "\\a.pdf", scans + "\\b.PDF"}));
  EXPECT_EQ(files::scanFolder(scans, files::FolderScan::Image), (std::vector<std::string>{scans + "\\photo.JPG"}));
  if (junction) {
    // A dropped junction brings nothing, though the folder it names holds a PDF.
    const files::DroppedFiles dropped = files::classifyDropped({u8(dir / "Scans" / "junction.pdf")});
    EXPECT_TRUE(dropped.pdf.empty());
  }
}

TEST_F(WindowsFiles, GrantsFollowTheFileInAnyCase) {
  write(dir / "Scans" / "Report.pdf", "%PDF-1");
  write(dir / "Scans" / "Photo.jpg", "jpg-1");
  write(dir / "Scans" / "Other.jpg", "jpg-2");
  files::FileAccess access(files::PathStyle::Windows);
  access.grant({u8(dir / "Scans" / "Report.pdf")}, files::GrantKind::Pdf);
  access.grant({u8(dir / "Scans" / "Photo.jpg")}, files::GrantKind::Image);

  // The same file by another spelling of its name is the same grant and the same file.
  std::string lower = u8(dir / "Scans" / "photo.JPG");
  EXPECT_EQ(access.readImage(lower), "jpg-1");
  platform::FileStatus st;
  ASSERT_TRUE(platform::statNoFollow(u8(dir / "Scans" / "Report.pdf"), st));
  EXPECT_EQ(access.checkOpenPdf(u8(dir / "Scans" / "report.PDF")), st.identity);
  EXPECT_NE(errorOf([&] { access.readImage(u8(dir / "Scans" / "Report.pdf")); }), "(no error)");

  // Another file moved over the chosen one is refused.
  fs::remove(dir / "Scans" / "Photo.jpg");
  fs::rename(dir / "Scans" / "Other.jpg", dir / "Scans" / "Photo.jpg");
  EXPECT_NE(errorOf([&] { access.readImage(u8(dir / "Scans" / "Photo.jpg")); }).find("was replaced by another file"),
            std::string::npos);

  // Outputs next to the PDF only; never beside a drive's system folders.
  EXPECT_EQ(errorOf([&] { access.checkSave(u8(dir / "Scans" / "Report.DOCX")); }), "(no error)");
  EXPECT_NE(errorOf([&] { access.checkSave("C:\\Windows\\System32\\x.txt"); }), "(no error)");
}

TEST_F(WindowsFiles, SavesNeverReplaceAndLeaveNoTemporaryFile) {
  write(dir / "Scans" / "Report.docx", "the user's own");
  const std::string wanted = u8(dir / "Scans" / "Report.docx");
  EXPECT_EQ(files::saveFileUnique(wanted, "first"), u8(dir / "Scans" / "Report (2).docx"));
  EXPECT_EQ(files::saveFileUnique(wanted, "second"), u8(dir / "Scans" / "Report (3).docx"));
  EXPECT_EQ(slurp(dir / "Scans" / "Report.docx"), "the user's own");
  EXPECT_EQ(slurp(dir / "Scans" / "Report (2).docx"), "first");
  EXPECT_EQ(slurp(dir / "Scans" / "Report (3).docx"), "second");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "Scans")) names.insert(u8(e.path().filename()));
  EXPECT_EQ(names, (std::set<std::string>{"Report.docx", "Report (2).docx", "Report (3).docx"}));
  EXPECT_NE(errorOf([&] { files::saveFileUnique(u8(dir / "Missing" / "x.txt"), "x"); }).find("failed to create"),
            std::string::npos);
}

// The PDF service's reading of its source on Windows: the granted file whole, with its
// fingerprint; a folder, a junction or another file in its place refused.
TEST_F(WindowsFiles, PdfSourcesAreReadWholeAndOnlyWhenTheyAreTheGrantedFile) {
  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  write(dir / "Scans" / "Big.pdf", data);
  write(dir / "Scans" / "Other.pdf", "%PDF-other");
  platform::FileStatus st;
  ASSERT_TRUE(platform::statNoFollow(u8(dir / "Scans" / "Big.pdf"), st));
  const SourceDocument doc = readSourceDocument(u8(dir / "Scans" / "Big.pdf"), st.identity);
  EXPECT_EQ(*doc.bytes, data);
  EXPECT_EQ(doc.fingerprint.size, data.size());
  EXPECT_EQ(doc.fingerprint.modifiedMs, st.modifiedMs);
  EXPECT_EQ(doc.fingerprint.digest, edgeDigest(data));

  auto failure = [&](const fs::path& p, std::optional<platform::FileIdentity> expected) {
    try {
      readSourceDocument(u8(p), expected);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_NE(failure(dir / "Scans" / "Other.pdf", st.identity).find("was replaced by another file"), std::string::npos);
  EXPECT_NE(failure(dir / "Scans", std::nullopt).find("it is a folder"), std::string::npos);
  EXPECT_NE(failure(dir / "Scans" / "Missing.pdf", std::nullopt).find("open "), std::string::npos);
  fs::create_directories(dir / "Elsewhere");
  if (makeJunction(dir / "Scans" / "Junction", dir / "Elsewhere")) {
    EXPECT_NE(failure(dir / "Scans" / "Junction", std::nullopt).find("it is a link"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillan
