/*
 * Tests the policy that sits between the page and the disk. FileAccess keeps grants made when
 * files are picked or dropped: images may be read as bytes and PDFs only opened by the engine.
 * Outputs may be saved beside chosen files, and chosen or written files may be revealed. Each
 * grant records the file's identity, so a link or a swapped file is refused later. Only paused
 * PDFs outlive the session, stored per account in a grant file that drops old, repeated and
 * damaged entries. AppService exposes this to the page through MethodRegistry and records output
 * saves so that a save cut short by a kill is settled on the next start.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "services/app/app_service.h"
#include "services/app/file_access.h"
#include "services/app/local_files.h"
#include "common/base64.h"
#include "common/sha256.h"
#include "common/text.h"
#include "test_helpers.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using files::FileAccess;
using files::PathStyle;
using testing::errorOf;
using testing::modeOf;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// The text errorOf gives when nothing was thrown, used as the expected error of an allowed call.
constexpr const char* kNoError = "(no error)";

// Paths of other machines and platforms cannot be looked at here: each is a regular file whose
// identity comes from its text (in any case, as on Windows).
std::optional<platform::FileStatus> pretendFile(const std::string& path) {
  // Passed to FileAccess in place of a real stat. Device 7 and a hash of the lower-cased path make
  // two spellings that differ only in case the same file, so the Windows cases need no disk.
  platform::FileStatus s;
  s.kind = platform::FileKind::Regular;
  s.identity = platform::FileIdentity{7, std::hash<std::string>{}(asciiLower(path))};
  return s;
}

// Wall-clock milliseconds since the epoch, on the same scale as grantedAt and expiresAt.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A paused PDF's entry as the store writes it.
files::StoredGrant pausedEntry(const std::string& path, const std::string& account, const std::string& pdfId,
                               platform::FileIdentity identity, long long grantedAt, std::string details = {}) {
  // Builds an entry the way the store writes it, so tests can write grant files directly. Expiry
  // is grantedAt plus kPausedPdfLifetimeMs, and the allowed actions come from the paused-PDF
  // kind's rule.
  files::StoredGrant g;
  g.kind = files::StoredGrantKind::PausedPdf;
  g.path = path;
  g.identity = identity;
  g.account = account;
  g.grantedAt = grantedAt;
  g.expiresAt = grantedAt + files::kPausedPdfLifetimeMs;
  g.allows = files::kindRule(files::StoredGrantKind::PausedPdf).allows;
  g.data = files::PausedPdfData{pdfId, std::move(details)};
  return g;
}

// paused() is dereferenced without a check, so only paused-PDF entries are passed in.
const std::string& pdfIdOf(const files::StoredGrant& g) { return g.paused()->pdfId; }

// grantKey yields a key only for plain absolute paths: a normalised file key, its folder ending in
// a separator, and a network flag for a leading double separator. Windows keys are lower-cased
// with backslashes. Device and drive-relative paths, streams, trailing dots or spaces, reserved
// device names and any dot or dot-dot segment get no key. A name that only starts like a device,
// such as console, passes.
TEST(GrantKey, OnlyPlainAbsolutePathsHaveOne) {
  struct Case {
    PathStyle style;
    const char* path;
    const char* file;  // nullptr: refused
    const char* folder;
    bool network;
  } cases[] = {
      {PathStyle::Posix, "/home/u/a.pdf", "/home/u/a.pdf", "/home/u/", false},
      {PathStyle::Posix, "/a.pdf", "/a.pdf", "/", false},
      {PathStyle::Posix, "//server/share/a.pdf", "//server/share/a.pdf", "//server/share/", true},
      {PathStyle::Posix, "a.pdf", nullptr, "", false},
      {PathStyle::Posix, "", nullptr, "", false},
      {PathStyle::Posix, "/home/u/../../etc/passwd", nullptr, "", false},
      {PathStyle::Posix, "/home/./u/a.pdf", nullptr, "", false},
      {PathStyle::Posix, "/home//u/a.pdf", nullptr, "", false},
      {PathStyle::Posix, "/home/u/", nullptr, "", false},
      {PathStyle::Windows, "C:\\Users\\U\\Report.PDF", "c:\\users\\u\\report.pdf", "c:\\users\\u\\", false},
      {PathStyle::Windows, "c:/users/u/a.pdf", "c:\\users\\u\\a.pdf", "c:\\users\\u\\", false},
      {PathStyle::Windows, "\\\\Server\\Share\\a.pdf", "\\\\server\\share\\a.pdf", "\\\\server\\share\\", true},
      {PathStyle::Windows, "//server/share/dir/a.pdf", "\\\\server\\share\\dir\\a.pdf", "\\\\server\\share\\dir\\", true},
      {PathStyle::Windows, "\\\\server", nullptr, "", false},
      {PathStyle::Windows, "\\\\?\\C:\\a.pdf", nullptr, "", false},
      {PathStyle::Windows, "\\\\.\\PhysicalDrive0", nullptr, "", false},
      {PathStyle::Windows, "C:a.pdf", nullptr, "", false},
      {PathStyle::Windows, "\\Users\\a.pdf", nullptr, "", false},
      {PathStyle::Windows, "C:\\docs\\a.pdf:hidden.txt", nullptr, "", false},
      {PathStyle::Windows, "C:\\docs.\\a.txt", nullptr, "", false},
      {PathStyle::Windows, "C:\\docs \\a.txt", nullptr, "", false},
      {PathStyle::Windows, "C:\\docs\\CON.txt", nullptr, "", false},
      {PathStyle::Windows, "C:\\docs\\com1.md", nullptr, "", false},
      {PathStyle::Windows, "C:\\docs\\console.md", "c:\\docs\\console.md", "c:\\docs\\", false},
      {PathStyle::Windows, "C:\\docs\\..\\Windows\\a.txt", nullptr, "", false},
  };
  for (const Case& c : cases) {
    // A Posix path without a key must also have an empty folder and no network flag, but only key
    // presence is checked for refused cases.
    auto key = files::grantKey(c.path, c.style);
    if (!c.file) {
      EXPECT_FALSE(key.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(key.has_value()) << c.path;
    EXPECT_EQ(key->file, c.file) << c.path;
    EXPECT_EQ(key->folder, c.folder) << c.path;
    EXPECT_EQ(key->network, c.network) << c.path;
  }
}

// isOutputNameOf(name, stem) accepts the stem, then an optional ".partial", then an optional copy
// number " (n)" with n from 2 and no leading zero, then .txt, .md or .docx in any case. So
// "report.partial (3).md" passes, while "report (1).docx", "report (02).docx" and "report.csv" do
// not.
TEST(OutputNames, OnlyTheNamesTheBatchWritesForThePdf) {
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"report.txt", true},
      {"report.md", true},
      {"report.docx", true},
      {"report.DOCX", true},
      {"report (2).docx", true},
      {"report (17).md", true},
      {"report.partial.txt", true},
      {"report.partial.docx", true},
      {"report.partial (3).md", true},
      {"report.csv", false},         // not a PDF output
      {"report.xlsx", false},
      {"report (1).docx", false},    // numbering starts at 2
      {"report (02).docx", false},
      {"report ().docx", false},
      {"report (x).docx", false},
      {"report (2) (2).docx", false},
      {"report.partial.partial.md", false},
      {"report2.docx", false},
      {"other.docx", false},
      {"report.pdf.docx", false},
      {".docx", false},
      {"report", false},
  };
  for (const Case& c : cases) EXPECT_EQ(files::isOutputNameOf(c.name, "report"), c.allowed) << c.name;
  // The stem is taken literally, so dots or a number already in it do not confuse the match: "a
  // (2) (3).md" is copy 3 of stem "a (2)".
  EXPECT_TRUE(files::isOutputNameOf("scan.final.txt", "scan.final"));
  EXPECT_TRUE(files::isOutputNameOf("a (2) (3).md", "a (2)"));
}

TEST(FileAccess, RefusesWhatWasNotHandedOver) {
  // With pretendFile no path has to exist, so every outcome depends only on grants and path text.
  FileAccess posix(PathStyle::Posix, pretendFile);
  posix.grant({"/home/u/scans/report.pdf", "//nas/share/inbox.pdf"}, files::GrantKind::Pdf);
  posix.grant({"/home/u/photos/cat.jpg", "//nas/share/scan.png"}, files::GrantKind::Image);
  // grantWritten marks a saved file: the cases show that it may be revealed but not read.
  posix.grantWritten("/home/u/scans/report.docx");
  FileAccess windows(PathStyle::Windows, pretendFile);
  windows.grant({"C:\\Users\\U\\Scans\\Report.pdf", "\\\\nas\\share\\in.pdf"}, files::GrantKind::Pdf);
  windows.grant({"C:\\Users\\U\\Photos\\Cat.JPG"}, files::GrantKind::Image);

  // checkRead admits chosen images, checkOpenPdf admits chosen PDFs and checkReveal admits
  // anything chosen or written. checkSave needs an output extension (.txt, .md, .docx, .csv, .xlsx
  // in any case) directly in a chosen file's folder, not below or above it. A network path that
  // fails gets its own wording, and Windows paths match in any case and with either separator.
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string error;
  } cases[] = {
      // reading images as bytes
      {"picked image", [&] { posix.checkRead("/home/u/photos/cat.jpg"); }, kNoError},
      {"picked PDF is not read as bytes", [&] { posix.checkRead("/home/u/scans/report.pdf"); },
       "access denied: \"/home/u/scans/report.pdf\" is a PDF: only the PDF engine opens it"},
      {"other file", [&] { posix.checkRead("/home/u/.ssh/id_ed25519"); },
       "access denied: \"/home/u/.ssh/id_ed25519\" was not chosen in this session"},
      {"written file is not readable", [&] { posix.checkRead("/home/u/scans/report.docx"); },
       "access denied: \"/home/u/scans/report.docx\" was not chosen in this session"},
      {"relative", [&] { posix.checkRead("photos/cat.jpg"); },
       "access denied: \"photos/cat.jpg\" is not a plain absolute path"},
      {"dot-dot out of a picked folder", [&] { posix.checkRead("/home/u/photos/../.bashrc"); },
       "access denied: \"/home/u/photos/../.bashrc\" is not a plain absolute path"},
      {"granted network image", [&] { posix.checkRead("//nas/share/scan.png"); }, kNoError},
      {"network file", [&] { posix.checkRead("//evil/share/x.png"); },
       "access denied: \"//evil/share/x.png\" is a network path that was not chosen in this session"},
      {"windows case", [&] { windows.checkRead("c:\\users\\u\\photos\\cat.jpg"); }, kNoError},
      {"windows unc", [&] { windows.checkRead("\\\\attacker\\s\\a.jpg"); },
       "access denied: " + quoteText("\\\\attacker\\s\\a.jpg") + " is a network path that was not chosen in this session"},
      {"windows device", [&] { windows.checkRead("\\\\?\\C:\\Users\\U\\Photos\\Cat.JPG"); },
       "access denied: " + quoteText("\\\\?\\C:\\Users\\U\\Photos\\Cat.JPG") + " is not a plain absolute path"},
      // opening PDFs in the engine
      {"picked PDF", [&] { posix.checkOpenPdf("/home/u/scans/report.pdf"); }, kNoError},
      {"picked image is no PDF", [&] { posix.checkOpenPdf("/home/u/photos/cat.jpg"); },
       "access denied: \"/home/u/photos/cat.jpg\" was not chosen as a PDF in this session"},
      {"other PDF", [&] { posix.checkOpenPdf("/home/u/secret.pdf"); },
       "access denied: \"/home/u/secret.pdf\" was not chosen in this session"},
      {"granted network PDF", [&] { posix.checkOpenPdf("//nas/share/inbox.pdf"); }, kNoError},
      {"windows PDF in another case", [&] { windows.checkOpenPdf("c:\\users\\u\\scans\\report.PDF"); }, kNoError},
      // saving
      {"output next to a picked file", [&] { posix.checkSave("/home/u/scans/report.docx"); }, kNoError},
      {"partial output", [&] { posix.checkSave("/home/u/scans/report.partial.md"); }, kNoError},
      {"image output", [&] { posix.checkSave("/home/u/photos/cat.jpg.xlsx"); }, kNoError},
      {"output extension in any case", [&] { posix.checkSave("/home/u/photos/cat.jpg.CSV"); }, kNoError},
      {"not an output", [&] { posix.checkSave("/home/u/scans/run.sh"); },
       "access denied: \"/home/u/scans/run.sh\" is not an output file (.txt, .md, .docx, .csv or .xlsx)"},
      {"no extension", [&] { posix.checkSave("/home/u/scans/report"); },
       "access denied: \"/home/u/scans/report\" is not an output file (.txt, .md, .docx, .csv or .xlsx)"},
      {"other folder", [&] { posix.checkSave("/home/u/.config/autostart/x.txt"); },
       "access denied: \"/home/u/.config/autostart/x.txt\" is not in the folder of a file chosen in this session"},
      {"sub-folder of a picked file's folder", [&] { posix.checkSave("/home/u/scans/sub/x.txt"); },
       "access denied: \"/home/u/scans/sub/x.txt\" is not in the folder of a file chosen in this session"},
      {"parent folder", [&] { posix.checkSave("/home/u/x.txt"); },
       "access denied: \"/home/u/x.txt\" is not in the folder of a file chosen in this session"},
      {"network folder", [&] { posix.checkSave("//evil/share/x.txt"); },
       "access denied: \"//evil/share/x.txt\" is a network path that is not in the folder of a file chosen in this "
       "session"},
      {"granted network folder", [&] { posix.checkSave("//nas/share/inbox.docx"); }, kNoError},
      {"windows stream", [&] { windows.checkSave("C:\\Users\\U\\Scans\\Report.pdf:x.txt"); },
       "access denied: " + quoteText("C:\\Users\\U\\Scans\\Report.pdf:x.txt") + " is not a plain absolute path"},
      {"windows startup", [&] { windows.checkSave("C:\\Users\\U\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\a.txt"); },
       "access denied: " + quoteText("C:\\Users\\U\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\a.txt") + " is "
       "not in the folder of a file chosen in this session"},
      {"windows output", [&] { windows.checkSave("C:/Users/U/Scans/Report.docx"); }, kNoError},
      // revealing
      {"reveal written", [&] { posix.checkReveal("/home/u/scans/report.docx"); }, kNoError},
      {"reveal picked", [&] { posix.checkReveal("/home/u/photos/cat.jpg"); }, kNoError},
      {"reveal other", [&] { posix.checkReveal("/etc/shadow"); },
       "access denied: \"/etc/shadow\" was neither chosen nor written in this session"},
      {"reveal network", [&] { windows.checkReveal("\\\\evil\\s\\a.txt"); },
       "access denied: " + quoteText("\\\\evil\\s\\a.txt") + " is a network path that was neither chosen nor written in this session"},
  };
  // Each case runs its call and compares the exact message; the case name marks a failure.
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.call), c.error) << c.what;
}

// The file on the disk must stay the one that was chosen: swapped for a link or another file, or
// a link from the start, it is refused.
TEST(FileAccess, ReadsAndOpensRefuseLinksAndSwappedFiles) {
  TempDir dir;
  writeText(dir / "cat.jpg", "cat");
  writeText(dir / "dog.jpg", "dog");
  writeText(dir / "scan.pdf", "%PDF-scan");
  writeText(dir / "secret.txt", "secret");
  // link.jpg points at a real file and pipe.jpg is a FIFO. Both are granted as images to show that
  // a grant does not make them readable.
  ASSERT_EQ(::symlink((dir / "secret.txt").c_str(), (dir / "link.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);

  // No stat function is given, so this FileAccess inspects the real disk without following links.
  FileAccess access(PathStyle::Posix);
  access.grant({dir / "cat.jpg", dir / "dog.jpg", dir / "link.jpg", dir / "pipe.jpg"}, files::GrantKind::Image);
  access.grant({dir / "scan.pdf"}, files::GrantKind::Pdf);

  EXPECT_EQ(access.readImage(dir / "cat.jpg"), "cat");
  EXPECT_EQ(errorOf([&] { access.checkRead(dir / "cat.jpg"); }), kNoError);
  const std::string linkRefused = "access denied: \"" + (dir / "link.jpg") + "\" is a link, and links are not followed";
  EXPECT_EQ(errorOf([&] { access.readImage(dir / "link.jpg"); }), linkRefused);
  EXPECT_EQ(errorOf([&] { access.checkRead(dir / "link.jpg"); }), linkRefused);
  EXPECT_EQ(errorOf([&] { access.readImage(dir / "pipe.jpg"); }),
            "access denied: \"" + (dir / "pipe.jpg") + "\" is not a regular file");

  // Another file moved into the chosen name.
  fs::rename(dir / "dog.jpg", dir / "cat.jpg");
  // Renaming dog.jpg over cat.jpg keeps the name but not the identity stored when it was chosen,
  // so both calls report a replacement.
  const std::string replaced =
      "access denied: \"" + (dir / "cat.jpg") + "\" was replaced by another file after it was chosen; add it again";
  EXPECT_EQ(errorOf([&] { access.readImage(dir / "cat.jpg"); }), replaced);
  EXPECT_EQ(errorOf([&] { access.checkRead(dir / "cat.jpg"); }), replaced);
  // A link put in its place is not followed, whatever it names.
  fs::remove(dir / "cat.jpg");
  ASSERT_EQ(::symlink((dir / "secret.txt").c_str(), (dir / "cat.jpg").c_str()), 0);
  // For a link put in after the grant, readImage refuses with its own "refusing to read" wording,
  // while checkRead gives the access-denied one.
  EXPECT_EQ(errorOf([&] { access.readImage(dir / "cat.jpg"); }),
            "refusing to read \"" + (dir / "cat.jpg") + "\": it is a link, and links are not followed");
  EXPECT_EQ(errorOf([&] { access.checkRead(dir / "cat.jpg"); }),
            "access denied: \"" + (dir / "cat.jpg") + "\" is a link, and links are not followed");
  // Gone altogether.
  fs::remove(dir / "cat.jpg");
  // With the file gone, readImage fails at the open with the system's error text.
  EXPECT_EQ(errorOf([&] { access.readImage(dir / "cat.jpg"); }),
            "open " + (dir / "cat.jpg") + ": No such file or directory");

  // Choosing the file again takes it as it is now.
  writeText(dir / "cat.jpg", "new cat");
  // Granting again stores the identity of the file as it is now.
  access.grant({dir / "cat.jpg"}, files::GrantKind::Image);
  EXPECT_EQ(access.readImage(dir / "cat.jpg"), "new cat");

  // A PDF is opened by the engine only; its identity is what the engine's opening compares.
  EXPECT_EQ(errorOf([&] { access.readImage(dir / "scan.pdf"); }),
            "access denied: \"" + (dir / "scan.pdf") + "\" is a PDF: only the PDF engine opens it");
  platform::FileStatus st;
  ASSERT_TRUE(platform::statNoFollow(dir / "scan.pdf", st));
  // checkOpenPdf returns the identity recorded at the grant, which equals a no-follow stat of the
  // unchanged file.
  EXPECT_EQ(access.checkOpenPdf(dir / "scan.pdf"), st.identity);
}

TEST(FileAccess, PausedPdfsAloneOutliveTheSession) {
  TempDir dir;
  const std::string grants = dir / "profile/file-grants.json";
  writeText(dir / "report.pdf", "%PDF");
  writeText(dir / "other.pdf", "%PDF");
  writeText(dir / "photo.jpg", "jpg");
  const std::string pdf = dir / "report.pdf";
  {
    FileAccess first(PathStyle::Posix);
    // The profile folder does not exist yet. The checks after this block expect it created,
    // holding only the grant file, with mode 0600.
    first.useGrantFile(grants);
    first.grant({pdf, dir / "other.pdf"}, files::GrantKind::Pdf);
    first.grant({dir / "photo.jpg"}, files::GrantKind::Image);
    first.keepPaused("u-1", pdf, "0f8fad5b-d9cb-469f-a165-70867728950e");
    // keepPaused refuses a path not chosen as a PDF in this session, a job id that is empty or
    // path-like, an empty account, and a source folder that does not hold the PDF. None of these
    // stores anything, so the file ends up with one entry.
    EXPECT_EQ(errorOf([&] { first.keepPaused("u-1", dir / "never.pdf", "job"); }),
              "access denied: \"" + (dir / "never.pdf") + "\" was not chosen as a PDF in this session");
    EXPECT_EQ(errorOf([&] { first.keepPaused("u-1", dir / "photo.jpg", "job"); }),
              "access denied: \"" + (dir / "photo.jpg") + "\" was not chosen as a PDF in this session");
    EXPECT_EQ(errorOf([&] { first.keepPaused("u-1", dir / "other.pdf", "../etc"); }), "invalid job id \"../etc\"");
    EXPECT_EQ(errorOf([&] { first.keepPaused("u-1", dir / "other.pdf", ""); }), "invalid job id \"\"");
    EXPECT_EQ(errorOf([&] { first.keepPaused("", dir / "other.pdf", "job"); }), "invalid account \"\"");
    EXPECT_EQ(errorOf([&] { first.keepPaused("u-1", dir / "other.pdf", "job", {}, dir / "elsewhere"); }),
              "the source folder \"" + (dir / "elsewhere") + "\" does not hold \"" + (dir / "other.pdf") + "\"");
  }
  // The entry carries the path, the account, the job id, the no-follow identity and a grantedAt
  // within a minute of now.
  auto kept = files::parseGrantStore(readText(grants));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].path, pdf);
  EXPECT_EQ(kept[0].account, "u-1");
  EXPECT_EQ(pdfIdOf(kept[0]), "0f8fad5b-d9cb-469f-a165-70867728950e");
  platform::FileStatus st;
  ASSERT_TRUE(platform::statNoFollow(pdf, st));
  EXPECT_EQ(kept[0].identity, st.identity);
  EXPECT_NEAR(static_cast<double>(kept[0].grantedAt), static_cast<double>(nowMs()), 60000.0);
  EXPECT_EQ(kept[0].expiresAt, kept[0].grantedAt + files::kPausedPdfLifetimeMs);
  EXPECT_EQ(modeOf(grants), 0600u);
  // Nothing but the grant file is left in its folder (the temporary one is renamed over it).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "profile"), fs::directory_iterator()), 1);

  // A new session with no grants of its own, so only the stored paused PDF gives any right.
  FileAccess next(PathStyle::Posix);
  next.useGrantFile(grants);
  // A kept PDF may be opened, revealed and given outputs named after its stem (.txt, .md or .docx,
  // numbered or partial), but it may not be read as bytes. Other names in its folder, a .csv
  // output and the other chosen files of the earlier session are refused.
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string error;
  } cases[] = {
      {"open the paused PDF", [&] { next.checkOpenPdf(pdf); }, kNoError},
      {"its output", [&] { next.checkSave(dir / "report.docx"); }, kNoError},
      {"its numbered output", [&] { next.checkSave(dir / "report (4).txt"); }, kNoError},
      {"its partial export", [&] { next.checkSave(dir / "report.partial.md"); }, kNoError},
      {"show it", [&] { next.checkReveal(pdf); }, kNoError},
      {"never read as bytes", [&] { next.checkRead(pdf); },
       "access denied: \"" + pdf + "\" was not chosen in this session"},
      {"another output name in its folder", [&] { next.checkSave(dir / "startup.txt"); },
       "access denied: \"" + (dir / "startup.txt") + "\" is not in the folder of a file chosen in this session"},
      {"a table output", [&] { next.checkSave(dir / "report.csv"); },
       "access denied: \"" + (dir / "report.csv") + "\" is not in the folder of a file chosen in this session"},
      {"an image output", [&] { next.checkSave(dir / "photo.jpg.md"); },
       "access denied: \"" + (dir / "photo.jpg.md") + "\" is not in the folder of a file chosen in this session"},
      {"the PDF not kept", [&] { next.checkOpenPdf(dir / "other.pdf"); },
       "access denied: \"" + (dir / "other.pdf") + "\" was not chosen in this session"},
      {"the image", [&] { next.checkRead(dir / "photo.jpg"); },
       "access denied: \"" + (dir / "photo.jpg") + "\" was not chosen in this session"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.call), c.error) << c.what;

  // A kept PDF can be kept again (another job) in a later session without being chosen again;
  // the page's details travel with it, and bad details keep nothing.
  next.keepPaused("u-1", pdf, "job-2", R"({"name":"report.pdf","pageCount":12,"userId":"u-1"})");
  EXPECT_EQ(pdfIdOf(files::parseGrantStore(readText(grants)).at(0)), "job-2");
  EXPECT_EQ(nlohmann::json::parse(files::parseGrantStore(readText(grants)).at(0).paused()->details),
            nlohmann::json::parse(R"({"name":"report.pdf","pageCount":12,"userId":"u-1"})"));
  // Details must be a JSON object of at most kMaxPausedDetailsBytes. An array, broken text, a
  // string, or an object longer than the limit by its eight framing characters all throw, and the
  // entry stays with job-2.
  for (const std::string& bad : {std::string("[1]"), std::string("{"), std::string("\"x\""),
                                 "{\"a\":\"" + std::string(files::kMaxPausedDetailsBytes, 'x') + "\"}"}) {
    EXPECT_THROW(next.keepPaused("u-1", pdf, "job-3", bad), NativeError) << bad.substr(0, 20);
  }
  EXPECT_EQ(pdfIdOf(next.pausedPdfs("u-1").at(0)), "job-2");
  // Another account has not chosen it in this session: it cannot borrow u-1's entry.
  EXPECT_EQ(errorOf([&] { next.keepPaused("u-2", pdf, "job-9"); }),
            "access denied: \"" + pdf + "\" was not chosen as a PDF in this session");
  {
    // Details that are not an object in the file are dropped; the entry keeps its grant.
    std::string text = readText(grants);
    // The edited copy goes to a separate file, leaving the live grant file untouched for the steps
    // below.
    nlohmann::json doc = nlohmann::json::parse(text);
    doc["grants"][0]["data"]["details"] = "not an object";
    const std::string other = dir / "profile/other-grants.json";
    writeText(other, doc.dump());
    ASSERT_EQ(files::parseGrantStore(readText(other)).size(), 1u);
    EXPECT_EQ(files::parseGrantStore(readText(other)).at(0).paused()->details, "");
  }
  // Forgotten (saved, discarded, started afresh): gone from the file and from the session.
  EXPECT_TRUE(next.forgetPaused("u-1", pdf, "job-2"));
  EXPECT_FALSE(next.forgetPaused("u-1", dir / "unknown.pdf", "job-2"));
  EXPECT_TRUE(files::parseGrantStore(readText(grants)).empty());
  EXPECT_NE(errorOf([&] { next.checkOpenPdf(pdf); }), kNoError);
  EXPECT_NE(errorOf([&] { next.checkSave(dir / "report.docx"); }), kNoError);

  FileAccess sessionOnly(PathStyle::Posix);
  // An empty path means no grant file, so paused PDFs are kept in memory only.
  sessionOnly.useGrantFile("");
  sessionOnly.grant({pdf}, files::GrantKind::Pdf);
  sessionOnly.keepPaused("u-1", pdf, "job");  // kept for the session only: no file to keep it in
  EXPECT_EQ(sessionOnly.pausedPdfs("u-1").size(), 1u);
}

// The folder a scanned tree was picked at travels with a paused PDF below it, written in any of
// the forms a folder picker gives, a drive's root included; a folder the PDF is not below is
// refused.
TEST(FileAccess, TheSourceFolderOfAPausedPdfHoldsIt) {
  // keepPaused's last argument must be a folder the PDF lies below, compared by whole path
  // segments, so scans/20 does not hold scans/2024. A trailing separator or a drive root is
  // allowed, and Windows case and separators are ignored. The PDF itself, a dot-dot path and a
  // relative folder are refused.
  FileAccess posix(PathStyle::Posix, pretendFile);
  posix.grant({"/home/u/scans/2024/a.pdf"}, files::GrantKind::Pdf);
  FileAccess windows(PathStyle::Windows, pretendFile);
  windows.grant({"D:\\Scans\\2024\\a.pdf"}, files::GrantKind::Pdf);
  struct Case {
    FileAccess* access;
    const char* pdf;
    const char* root;
    bool held;
  } cases[] = {
      {&posix, "/home/u/scans/2024/a.pdf", "/home/u/scans", true},
      {&posix, "/home/u/scans/2024/a.pdf", "/home/u/scans/", true},
      {&posix, "/home/u/scans/2024/a.pdf", "/home/u/scans/2024", true},
      {&posix, "/home/u/scans/2024/a.pdf", "/", true},
      {&posix, "/home/u/scans/2024/a.pdf", "/home/u/sc", false},
      {&posix, "/home/u/scans/2024/a.pdf", "/home/u/scans/2024/a.pdf", false},
      {&posix, "/home/u/scans/2024/a.pdf", "/home/u/scans/../..", false},
      {&posix, "/home/u/scans/2024/a.pdf", "scans", false},
      {&windows, "D:\\Scans\\2024\\a.pdf", "D:\\", true},
      {&windows, "D:\\Scans\\2024\\a.pdf", "d:/scans", true},
      {&windows, "D:\\Scans\\2024\\a.pdf", "D:\\SCANS\\", true},
      {&windows, "D:\\Scans\\2024\\a.pdf", "C:\\", false},
      {&windows, "D:\\Scans\\2024\\a.pdf", "D:\\Scans\\20", false},
  };
  for (const Case& c : cases) {
    // Keeping the same PDF again replaces its entry, so at(0) is the latest keep; its sourceRoot
    // is compared with the text exactly as given.
    const std::string error = errorOf([&] { c.access->keepPaused("u", c.pdf, "job", {}, c.root); });
    if (c.held) {
      EXPECT_EQ(error, kNoError) << c.root;
      EXPECT_EQ(c.access->pausedPdfs("u").at(0).paused()->sourceRoot, c.root);
    } else {
      EXPECT_EQ(error, "the source folder " + quoteText(c.root) + " does not hold " + quoteText(c.pdf)) << c.root;
    }
  }
}

// A PDF renamed over after it was kept has a new identity. checkOpenPdf still returns the stored
// one, so checkSameFile against the current identity throws.
TEST(FileAccess, KeptPdfSwappedAfterwardsIsRefused) {
  TempDir dir;
  const std::string grants = dir / "file-grants.json";
  writeText(dir / "scan.pdf", "%PDF-1");
  {
    FileAccess first(PathStyle::Posix);
    first.useGrantFile(grants);
    first.grant({dir / "scan.pdf"}, files::GrantKind::Pdf);
    first.keepPaused("u-1", dir / "scan.pdf", "job");
  }
  // The scanner writes a new file and renames it over the old one.
  writeText(dir / "scan.pdf.new", "%PDF-2");
  fs::rename(dir / "scan.pdf.new", dir / "scan.pdf");
  FileAccess next(PathStyle::Posix);
  next.useGrantFile(grants);
  platform::FileStatus now;
  ASSERT_TRUE(platform::statNoFollow(dir / "scan.pdf", now));
  EXPECT_THROW(FileAccess::checkSameFile(dir / "scan.pdf", next.checkOpenPdf(dir / "scan.pdf"), now.identity),
               NativeError);
  // Chosen again, it is the new file that may be opened (and kept).
  next.grant({dir / "scan.pdf"}, files::GrantKind::Pdf);
  EXPECT_EQ(next.checkOpenPdf(dir / "scan.pdf"), now.identity);
  next.keepPaused("u-1", dir / "scan.pdf", "job");
  EXPECT_EQ(files::parseGrantStore(readText(grants)).at(0).identity, now.identity);
}

// Loading keeps only entries that are absolute, within their lifetime and first for their path. Of
// the four, only "a" stays: the 31-day-old entry is past kPausedPdfLifetimeMs, the relative path
// is dropped, and the repeat of fresh.pdf loses to the first.
TEST(FileAccess, GrantFileDropsOldEntriesAndSurvivesDamage) {
  TempDir dir;
  const std::string grants = dir / "file-grants.json";
  const long long now = nowMs();
  const long long day = 24LL * 60 * 60 * 1000;
  std::vector<files::StoredGrant> entries{
      pausedEntry(dir / "fresh.pdf", "u", "a", {1, 2}, now - day),
      pausedEntry(dir / "old.pdf", "u", "b", {1, 3}, now - 31 * day),
      pausedEntry("relative.pdf", "u", "c", {1, 4}, now),
      pausedEntry(dir / "fresh.pdf", "u", "d", {1, 5}, now),  // a repeat: the first one counts
  };
  writeText(grants, files::grantStoreText(entries));
  FileAccess access(PathStyle::Posix);
  access.useGrantFile(grants);
  auto kept = access.pausedPdfs("u");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].path, dir / "fresh.pdf");
  EXPECT_EQ(pdfIdOf(kept[0]), "a");
  // The dropped entries are gone from the file too.
  EXPECT_EQ(files::parseGrantStore(readText(grants)).size(), 1u);

  // The older format kept every opened PDF with no job: none of it survives.
  writeText(grants, "{\"version\":1,\"files\":[{\"path\":\"" + (dir / "fresh.pdf") + "\",\"openedAt\":1}]}");
  // A file in the older format is rewritten as an empty store.
  FileAccess fromOld(PathStyle::Posix);
  fromOld.useGrantFile(grants);
  EXPECT_TRUE(fromOld.pausedPdfs("u").empty());
  EXPECT_EQ(readText(grants), files::grantStoreText({}));

  // Empty or broken text, a wrong root type, an unknown version, a version given as a string,
  // malformed entries and a negative device each load as no paused PDFs instead of failing.
  for (const char* damaged : {"", "{", "[]", "{\"version\":4,\"grants\":[]}", "{\"version\":\"2\"}",
                              "{\"version\":2,\"paused\":[1,{\"path\":3},{\"path\":\"\"}]}",
                              "{\"version\":2,\"paused\":[{\"path\":\"/a.pdf\",\"pdfId\":\"j\",\"device\":-1,\"file\":1,"
                              "\"keptAt\":1}]}"}) {
    writeText(grants, damaged);
    FileAccess fresh(PathStyle::Posix);
    fresh.useGrantFile(grants);
    EXPECT_TRUE(fresh.pausedPdfs("u").empty()) << damaged;
  }
}

TEST(FileAccess, KeepsTheMostRecentPausedPdfs) {
  // No grant file: each keep would write it again.
  FileAccess access(PathStyle::Posix, pretendFile);
  std::vector<std::string> paths;
  // Five more paths than the limit, so the oldest keeps must be evicted.
  for (std::size_t i = 0; i < files::kMaxPausedPdfs + 5; ++i) paths.push_back("/scans/f" + std::to_string(i) + ".pdf");
  access.grant(paths, files::GrantKind::Pdf);
  access.keepPaused("other", paths[0], "theirs");
  for (const auto& p : paths) access.keepPaused("u", p, "job");
  access.keepPaused("u", paths[3], "again");
  // The newest comes first: the re-kept paths[3] leads with its new job and paths.back() follows,
  // while paths[0], the oldest of u's, is gone.
  auto kept = access.pausedPdfs("u");
  ASSERT_EQ(kept.size(), files::kMaxPausedPdfs);
  EXPECT_EQ(kept.front().path, paths[3]);
  EXPECT_EQ(pdfIdOf(kept.front()), "again");
  EXPECT_EQ(kept[1].path, paths.back());
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [&](const files::StoredGrant& p) { return p.path == paths[0]; }), 0);
  // The limit is each account's own: another account's older entry stays.
  ASSERT_EQ(access.pausedPdfs("other").size(), 1u);
  EXPECT_EQ(pdfIdOf(access.pausedPdfs("other").at(0)), "theirs");
}

// The service as the page reaches it: grants from drops by kind, the PDF engine's open guarded,
// paused PDFs kept through the bridge.
TEST(AppServiceAccess, DropsGrantByKindAndOpeningPdfsIsGuarded) {
  TempDir dir;
  // sub.pdf is a folder, so a .pdf name alone must not make a path a PDF. a.PDF checks the
  // extension in upper case. The links inside scans and the linked folder check that drops follow
  // no links.
  fs::create_directories(dir / "scans/sub.pdf");
  writeText(dir / "scans/a.PDF", "%PDF");
  writeText(dir / "scans/b.jpg", "jpeg");
  writeText(dir / "scans/notes.txt", "text");
  writeText(dir / "loose.pdf", "%PDF");
  writeText(dir / "photo.heic", "heic");
  writeText(dir / "readme.md", "md");
  writeText(dir / "secret.pdf", "%PDF");
  writeText(dir / "secret.jpg", "private");
  ASSERT_EQ(::symlink((dir / "secret.pdf").c_str(), (dir / "scans/linked.pdf").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "secret.jpg").c_str(), (dir / "scans/linked.jpg").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "secret.jpg").c_str(), (dir / "dropped-link.jpg").c_str()), 0);
  fs::create_directories(dir / "elsewhere");
  writeText(dir / "elsewhere/inner.pdf", "%PDF");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "linked-folder").c_str()), 0);

  AppService app;
  app.useGrantFile(dir / "profile/file-grants.json");
  MethodRegistry registry;
  registerAppService(registry, app);
  int opened = 0;
  // This handler only counts calls, so opened shows whether the guard set up by registerAppService
  // let an OpenPDF call through.
  registry.add("main.PDFService.OpenPDF", 1, [&opened](const Json&) -> Json {
    ++opened;
    return Json{{"documentId", "d"}, {"pageCount", 1}};
  });
  auto call = [&](const char* method, Json args) {
    // Methods are addressed by the fnv1a32 hash of their full name, and the arguments go as JSON
    // text.
    return registry.invoke(fnv1a32(std::string("main.") + method), args.dump());
  };
  auto openPdf = [&](const std::string& p) { return call("PDFService.OpenPDF", Json::array({p})); };

  EXPECT_EQ(errorOf([&] { openPdf(dir / "loose.pdf"); }),
            "access denied: \"" + (dir / "loose.pdf") + "\" was not chosen in this session");
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(errorOf([&] { app.readLocalFile(dir / "photo.heic"); }),
            "access denied: \"" + (dir / "photo.heic") + "\" was not chosen in this session");

  // takeDrop walks folders without entering links, grants PDFs and images, and returns them by
  // kind. Other files, missing paths, duplicates and dropped links are left out.
  Json dropped = app.takeDrop({dir / "scans", dir / "loose.pdf", dir / "photo.heic", dir / "readme.md",
                               dir / "missing.pdf", dir / "loose.pdf", dir / "dropped-link.jpg", dir / "linked-folder"});
  // Links inside the folder, a dropped link and a dropped link to a folder bring nothing.
  EXPECT_EQ(dropped, (Json{{"pdf", {dir / "scans/a.PDF", dir / "loose.pdf"}},
                          {"images", {dir / "scans/b.jpg", dir / "photo.heic"}}}));

  EXPECT_EQ(app.readLocalFile(dir / "photo.heic"), "heic");
  EXPECT_EQ(app.readLocalFile(dir / "scans/b.jpg"), "jpeg");
  // Through the bridge the bytes come back base64-encoded.
  EXPECT_EQ(base64Decode(call("AppService.ReadLocalFile", Json::array({dir / "scans/b.jpg"})).get<std::string>()),
            std::optional<std::string>("jpeg"));
  // Text files, links and PDFs are never readable as bytes.
  for (const std::string refused : {dir / "scans/notes.txt", dir / "readme.md", dir / "scans/linked.jpg",
                                    dir / "dropped-link.jpg", dir / "loose.pdf"}) {
    EXPECT_NE(errorOf([&] { app.readLocalFile(refused); }), kNoError) << refused;
  }
  for (const std::string refused : {dir / "secret.pdf", dir / "scans/linked.pdf", dir / "linked-folder/inner.pdf",
                                    dir / "photo.heic"}) {
    EXPECT_NE(errorOf([&] { openPdf(refused); }), kNoError) << refused;
  }
  openPdf(dir / "scans/a.PDF");
  EXPECT_EQ(opened, 1);

  // Nothing exists at a.docx yet, so saveFileUnique keeps the wanted name.
  std::string written = app.saveFileUnique(dir / "scans/a.docx", "doc");
  EXPECT_EQ(written, dir / "scans/a.docx");
  EXPECT_EQ(errorOf([&] { app.saveFileUnique(dir / "scans/a.exe", "MZ"); }),
            "access denied: \"" + (dir / "scans/a.exe") + "\" is not an output file (.txt, .md, .docx, .csv or .xlsx)");
  // A refused save writes nothing.
  EXPECT_FALSE(fs::exists(dir / "scans/a.exe"));
  EXPECT_EQ(errorOf([&] { app.access().checkReveal(written); }), kNoError);

  // Opening alone keeps nothing; a paused job keeps its PDF for the next session.
  {
    // Opening a PDF alone persists nothing: a fresh service on the same grant file cannot open it.
    AppService next;
    next.useGrantFile(dir / "profile/file-grants.json");
    EXPECT_NE(errorOf([&] { next.access().checkOpenPdf(dir / "scans/a.PDF"); }), kNoError);
  }
  // KeepPausedPDF takes the account, the path, the job id, a details object and the source folder,
  // and returns null.
  EXPECT_EQ(call("AppService.KeepPausedPDF", Json::array({"u-1", dir / "scans/a.PDF", "job-1", {{"pageCount", 3}}, dir / "scans"})),
            Json(nullptr));
  EXPECT_EQ(call("AppService.ListPausedPDFs", Json::array({"u-1"})).at("files").at(0).at("details"), Json({{"pageCount", 3}}));
  EXPECT_EQ(call("AppService.ListPausedPDFs", Json::array({"u-1"})).at("files").at(0).at("sourceRoot"), Json(dir / "scans"));
  EXPECT_EQ(call("AppService.ListPausedPDFs", Json::array({"u-1"})).at("acrossSessions"), Json(true));
  EXPECT_EQ(call("AppService.ListPausedPDFs", Json::array({"u-2"})).at("files"), Json::array());
  EXPECT_EQ(errorOf([&] { call("AppService.ListPausedPDFs", Json::array({""})); }), "invalid account \"\"");
  // Details given as a string are refused; null gets past the details check and fails only on the
  // ungranted path.
  EXPECT_EQ(errorOf([&] { call("AppService.KeepPausedPDF", Json::array({"u-1", dir / "scans/a.PDF", "job-1", "text", ""})); }),
            "the paused file's details are not a JSON object");
  EXPECT_EQ(errorOf([&] { call("AppService.KeepPausedPDF", Json::array({"u-1", dir / "secret.pdf", "job-2", nullptr, ""})); }),
            "access denied: \"" + (dir / "secret.pdf") + "\" was not chosen as a PDF in this session");
  {
    AppService next;
    next.useGrantFile(dir / "profile/file-grants.json");
    EXPECT_EQ(errorOf([&] { next.access().checkOpenPdf(dir / "scans/a.PDF"); }), kNoError);
    EXPECT_EQ(errorOf([&] { next.access().checkSave(dir / "scans/a.partial.md"); }), kNoError);
    EXPECT_NE(errorOf([&] { next.access().checkSave(dir / "scans/b.jpg.md"); }), kNoError);
    EXPECT_NE(errorOf([&] { next.readLocalFile(dir / "photo.heic"); }), kNoError);
  }
  // A forget for another job, or by another account, leaves the entry.
  EXPECT_EQ(call("AppService.ForgetPausedPDF", Json::array({"u-1", dir / "scans/a.PDF", "job-0"})), Json(nullptr));
  EXPECT_EQ(call("AppService.ForgetPausedPDF", Json::array({"u-2", dir / "scans/a.PDF", "job-1"})), Json(nullptr));
  EXPECT_EQ(call("AppService.ListPausedPDFs", Json::array({"u-1"})).at("files").size(), 1u);
  EXPECT_EQ(call("AppService.ForgetPausedPDF", Json::array({"u-1", dir / "scans/a.PDF", "job-1"})), Json(nullptr));
  AppService after;
  after.useGrantFile(dir / "profile/file-grants.json");
  // Once forgotten, the PDF can no longer be opened in a later session.
  EXPECT_NE(errorOf([&] { after.access().checkOpenPdf(dir / "scans/a.PDF"); }), kNoError);
}

// A job's output is saved once, whatever moment the program is killed at: the grant file says
// an output is on its way before it gets its name and where it went after; the next start looks
// on the disk for what a killed save left unsettled.
TEST(AppServiceAccess, AJobsOutputIsSavedOnceAcrossAKill) {
  TempDir dir;
  fs::create_directories(dir / "scans");
  fs::create_directories(dir / "results");
  writeText(dir / "scans/scan.pdf", "%PDF");
  const std::string grants = dir / "profile/file-grants.json";
  {
    AppService app;
    app.useGrantFile(grants);
    MethodRegistry registry;
    registerAppService(registry, app);
    auto call = [&](const char* method, Json args) {
      return registry.invoke(fnv1a32(std::string("main.") + method), args.dump());
    };
    app.takeDrop({dir / "scans/scan.pdf"});
    app.keepPausedPDF("u-1", dir / "scans/scan.pdf", "job-1", Json::object(), "");
    writeText(dir / "scans/scan.md", "older");
    // The place is an object with a path. scan.md already exists, so the output goes to the next
    // free name, scan (2).md, and savedAs is recorded on the job's entry.
    Json written = call("AppService.SavePdfOutput", Json::array({"u-1", dir / "scans/scan.pdf", "job-1",
                                                                  {{"path", dir / "scans/scan.md"}},
                                                                  base64Encode("# Page 1")}));
    EXPECT_EQ(written, Json(dir / "scans/scan (2).md"));
    EXPECT_EQ(readText(dir / "scans/scan (2).md"), "# Page 1");
    EXPECT_EQ(app.listPausedPDFs("u-1").at("files").at(0).value("savedAs", ""), dir / "scans/scan (2).md");

    // Below an output folder, and for a PDF kept for another job (nothing recorded).
    app.outputFolders().grant(dir / "results");
    // A separately granted output folder admits a folder plus a relativePath; the x subfolder did
    // not exist before.
    EXPECT_EQ(app.savePdfOutput("u-1", dir / "scans/scan.pdf", "job-1", {{"folder", dir / "results"}, {"relativePath", "x/scan.md"}},
                                "# Again"),
              dir / "results/x/scan.md");
    EXPECT_EQ(app.listPausedPDFs("u-1").at("files").at(0).value("savedAs", ""), dir / "results/x/scan.md");
    // job-2 matches no kept entry, so the file is saved but the recorded savedAs stays as it was.
    EXPECT_EQ(app.savePdfOutput("u-1", dir / "scans/scan.pdf", "job-2", {{"path", dir / "scans/scan.txt"}}, "text"),
              dir / "scans/scan.txt");
    EXPECT_EQ(app.listPausedPDFs("u-1").at("files").at(0).value("savedAs", ""), dir / "results/x/scan.md");
    // A place with neither a path nor a folder is refused, and so is a path outside every granted
    // folder.
    EXPECT_EQ(errorOf([&] { app.savePdfOutput("u-1", dir / "scans/scan.pdf", "job-1", {{"name", "scan.md"}}, "x"); }),
              "the output's place has no path");
    EXPECT_EQ(errorOf([&] { app.savePdfOutput("u-1", dir / "scans/scan.pdf", "job-1", {{"path", dir / "elsewhere.md"}}, "x"); }),
              "access denied: \"" + (dir / "elsewhere.md") + "\" is not in the folder of a file chosen in this session");
  }
  // Saved and settled: the next start lists the job as finished, for its deletion.
  {
    AppService next;
    next.useGrantFile(grants);
    EXPECT_EQ(next.listPausedPDFs("u-1").at("files").at(0).value("savedAs", ""), dir / "results/x/scan.md");
  }

  // Killed after the temporary file was written and the grant file marked.
  platform::FileStatus pdf;
  ASSERT_TRUE(platform::statNoFollow(dir / "scans/scan.pdf", pdf));
  const std::string data = "# Page 1\n\nkilled while saving";
  // A temporary name in the pattern the saver uses for its own files; keep.tmp in the last case
  // does not fit that pattern.
  const std::string temp = dir / "scans/.quillan-00112233445566ff.tmp";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // on the disk after the kill
    // The temporary path recorded in the marker; whether it still exists afterwards shows whether
    // recovery removed it.
    std::string tempInMarker;
    std::string savedAs;   // what the next start finds
    bool tempRemains;
  };
  // The marker holds the wanted name, the size, a SHA-256 and the temporary path. A numbered file
  // with matching content is adopted even when the wanted name holds other content of the same
  // size. A temporary file that was never renamed is removed and nothing counts as saved.
  // Different content under the wanted name is not adopted. A temporary path outside the saver's
  // pattern is left on the disk.
  const Case cases[] = {
      {"published under a numbered name beside a same-sized older file",
       {{"scans/scan.md", std::string(data.size(), 'x')}, {"scans/scan (3).md", data}}, temp, dir / "scans/scan (3).md",
       false},
      {"never published: the temporary file is removed", {{"scans/.quillan-00112233445566ff.tmp", data}}, temp, "",
       false},
      {"never published, different content under the wanted name", {{"scans/scan.md", data + "!"}}, temp, "", false},
      {"a temporary name that is not one of ours is left alone",
       {{"scans/keep.tmp", data}}, dir / "scans/keep.tmp", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears every name a case may create, so each case starts from its own files only.
    for (const char* stale : {"scans/scan.md", "scans/scan (2).md", "scans/scan (3).md", "scans/keep.tmp",
                              "scans/.quillan-00112233445566ff.tmp"}) {
      fs::remove(dir / stale);
    }
    for (const auto& [name, text] : c.files) writeText(dir / name, text);
    files::StoredGrant entry = pausedEntry(dir / "scans/scan.pdf", "u-1", "job-3", pdf.identity, nowMs(), "{}");
    // The marker goes straight into the file, as a save killed between marking and settling would
    // leave it.
    entry.paused()->publishing =
        files::PublishingOutput{dir / "scans/scan.md", data.size(), sha256Hex(data), c.tempInMarker};
    writeText(grants, files::grantStoreText({entry}));

    AppService next;
    next.useGrantFile(grants);
    Json listed = next.listPausedPDFs("u-1").at("files");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.at(0).value("savedAs", ""), c.savedAs);
    EXPECT_EQ(fs::exists(c.tempInMarker), c.tempRemains);
    // Settled on the disk too: a later start finds the same without looking again.
    std::vector<files::StoredGrant> kept = files::parseGrantStore(readText(grants));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(kept[0].paused()->publishing.has_value());
    EXPECT_EQ(kept[0].paused()->savedAs, c.savedAs);
  }

  // A save of this session that is under way is not taken for an interrupted one.
  {
    // During a live save the marker is set from saveFileUnique's callback before the final name
    // exists. Listing must not settle it as interrupted: savedAs stays empty and the temporary
    // file survives.
    AppService app;
    app.useGrantFile(grants);
    app.takeDrop({dir / "scans/scan.pdf"});
    app.keepPausedPDF("u-1", dir / "scans/scan.pdf", "job-4", Json::object(), "");
    bool seenMarked = false;
    // The callback receives the wanted name and the temporary path while the temporary file is on
    // the disk.
    files::saveFileUnique(dir / "scans/scan.txt", "busy", [&](const std::string& wanted, const std::string& t) {
      ASSERT_TRUE(app.access().markPublishing("u-1", dir / "scans/scan.pdf", "job-4",
                                              files::PublishingOutput{wanted, 4, sha256Hex("busy"), t}));
      seenMarked = files::parseGrantStore(readText(grants)).at(0).paused()->publishing.has_value();
      EXPECT_EQ(app.listPausedPDFs("u-1").at("files").at(0).value("savedAs", ""), "");
      EXPECT_TRUE(fs::exists(t));
    });
    // Confirms that the marker was really on the disk while the save was under way.
    EXPECT_TRUE(seenMarked);
  }
}

}  // namespace
}  // namespace quillan
