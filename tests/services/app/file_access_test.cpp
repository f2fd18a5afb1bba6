#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "services/app/app_service.h"
#include "services/app/file_access.h"
#include "services/app/local_files.h"
#include "common/text.h"
#include "test_helpers.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using files::FileAccess;
using files::PathStyle;
using testing::errorOf;
using testing::readText;
using testing::TempDir;
using testing::writeText;

constexpr const char* kNoError = "(no error)";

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

TEST(FileAccess, RefusesWhatWasNotHandedOver) {
  FileAccess posix(PathStyle::Posix);
  posix.grant({"/home/u/scans/report.pdf", "/home/u/photos/cat.jpg", "//nas/share/inbox.pdf"});
  posix.grantWritten("/home/u/scans/report.docx");
  FileAccess windows(PathStyle::Windows);
  windows.grant({"C:\\Users\\U\\Scans\\Report.pdf", "\\\\nas\\share\\in.pdf"});

  struct Case {
    const char* what;
    std::function<void()> call;
    std::string error;
  } cases[] = {
      // reading and opening
      {"picked file", [&] { posix.checkRead("/home/u/scans/report.pdf"); }, kNoError},
      {"other file", [&] { posix.checkRead("/home/u/.ssh/id_ed25519"); },
       "access denied: \"/home/u/.ssh/id_ed25519\" was not chosen in this session"},
      {"written file is not readable", [&] { posix.checkRead("/home/u/scans/report.docx"); },
       "access denied: \"/home/u/scans/report.docx\" was not chosen in this session"},
      {"relative", [&] { posix.checkRead("scans/report.pdf"); },
       "access denied: \"scans/report.pdf\" is not a plain absolute path"},
      {"dot-dot out of a picked folder", [&] { posix.checkRead("/home/u/scans/../.bashrc"); },
       "access denied: \"/home/u/scans/../.bashrc\" is not a plain absolute path"},
      {"granted network file", [&] { posix.checkRead("//nas/share/inbox.pdf"); }, kNoError},
      {"network file", [&] { posix.checkRead("//evil/share/x.pdf"); },
       "access denied: \"//evil/share/x.pdf\" is a network path that was not chosen in this session"},
      {"windows case", [&] { windows.checkRead("c:\\users\\u\\scans\\report.PDF"); }, kNoError},
      {"windows unc", [&] { windows.checkRead("\\\\attacker\\s\\a.jpg"); },
       "access denied: " + quoteText("\\\\attacker\\s\\a.jpg") + " is a network path that was not chosen in this session"},
      {"windows device", [&] { windows.checkRead("\\\\?\\C:\\Users\\U\\Scans\\Report.pdf"); },
       "access denied: " + quoteText("\\\\?\\C:\\Users\\U\\Scans\\Report.pdf") + " is not a plain absolute path"},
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
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.call), c.error) << c.what;
}

TEST(FileAccess, KeptGrantsOutliveTheSession) {
  TempDir dir;
  const std::string grants = dir / "profile/file-grants.json";
  const std::string pdf = dir / "report.pdf";
  const std::string other = dir / "other.pdf";
  {
    FileAccess first(PathStyle::Posix);
    first.useGrantFile(grants);
    first.grant({pdf});
    first.keep(pdf);
    first.keep(other);  // never granted: not kept
    EXPECT_EQ(errorOf([&] { first.checkRead(other); }),
              "access denied: \"" + other + "\" was not chosen in this session");
  }
  auto kept = files::parseGrantFile(readText(grants));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].first, pdf);
  EXPECT_GT(kept[0].second, 0);
  // Nothing but the grant file is left in its folder (the temporary one is renamed over it).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "profile"), fs::directory_iterator()), 1);

  FileAccess next(PathStyle::Posix);
  next.useGrantFile(grants);
  EXPECT_EQ(errorOf([&] { next.checkRead(pdf); }), kNoError);
  EXPECT_EQ(errorOf([&] { next.checkSave(dir / "report.partial.docx"); }), kNoError);
  EXPECT_EQ(errorOf([&] { next.checkReveal(pdf); }), kNoError);
  EXPECT_NE(errorOf([&] { next.checkRead(other); }), kNoError);

  FileAccess sessionOnly(PathStyle::Posix);
  sessionOnly.useGrantFile("");
  EXPECT_NE(errorOf([&] { sessionOnly.checkRead(pdf); }), kNoError);
}

TEST(FileAccess, GrantFileKeepsTheNewestAndSurvivesDamage) {
  TempDir dir;
  const std::string grants = dir / "file-grants.json";
  FileAccess access(PathStyle::Posix);
  access.useGrantFile(grants);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < files::kMaxKeptGrants + 5; ++i) paths.push_back(dir / ("f" + std::to_string(i) + ".pdf"));
  access.grant(paths);
  for (const auto& p : paths) access.keep(p);
  access.keep(paths[3]);  // opened again: the newest
  auto kept = files::parseGrantFile(readText(grants));
  ASSERT_EQ(kept.size(), files::kMaxKeptGrants);
  EXPECT_EQ(kept.front().first, paths[3]);
  EXPECT_EQ(kept[1].first, paths.back());
  FileAccess reloaded(PathStyle::Posix);
  reloaded.useGrantFile(grants);
  EXPECT_EQ(errorOf([&] { reloaded.checkRead(paths.back()); }), kNoError);
  EXPECT_NE(errorOf([&] { reloaded.checkRead(paths[0]); }), kNoError);  // the oldest fell out

  for (const char* damaged : {"", "{", "[]", "{\"version\":2,\"files\":[]}", "{\"version\":\"1\"}",
                              "{\"version\":1,\"files\":[1,{\"path\":3},{\"path\":\"\"}]}"}) {
    writeText(grants, damaged);
    FileAccess fresh(PathStyle::Posix);
    fresh.useGrantFile(grants);
    EXPECT_NE(errorOf([&] { fresh.checkRead(paths[3]); }), kNoError) << damaged;
  }
  // A damaged entry does not cost the good ones.
  writeText(grants, "{\"version\":1,\"files\":[{\"path\":\"x/../y.pdf\"},{\"path\":\"" + paths[3] + "\"}]}");
  FileAccess partial(PathStyle::Posix);
  partial.useGrantFile(grants);
  EXPECT_EQ(errorOf([&] { partial.checkRead(paths[3]); }), kNoError);
}

// The service as the page reaches it: grants from drops, the PDF engine's open guarded.
TEST(AppServiceAccess, DropsGrantAndOpeningPdfsIsGuarded) {
  TempDir dir;
  fs::create_directories(dir / "scans/sub.pdf");
  writeText(dir / "scans/a.PDF", "%PDF");
  writeText(dir / "scans/b.jpg", "jpeg");
  writeText(dir / "scans/notes.txt", "text");
  writeText(dir / "loose.pdf", "%PDF");
  writeText(dir / "photo.heic", "heic");
  writeText(dir / "readme.md", "md");
  writeText(dir / "secret.pdf", "%PDF");

  AppService app;
  app.useGrantFile(dir / "profile/file-grants.json");
  MethodRegistry registry;
  registerAppService(registry, app);
  int opened = 0;
  registry.add("main.PDFService.OpenPDF", 1, [&opened](const Json&) -> Json {
    ++opened;
    return Json{{"documentId", "d"}, {"pageCount", 1}};
  });
  auto openPdf = [&](const std::string& p) {
    return registry.invoke(fnv1a32("main.PDFService.OpenPDF"), Json::array({p}).dump());
  };

  EXPECT_EQ(errorOf([&] { openPdf(dir / "loose.pdf"); }),
            "access denied: \"" + (dir / "loose.pdf") + "\" was not chosen in this session");
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(errorOf([&] { app.readLocalFile(dir / "photo.heic"); }),
            "access denied: \"" + (dir / "photo.heic") + "\" was not chosen in this session");

  Json dropped = app.takeDrop({dir / "scans", dir / "loose.pdf", dir / "photo.heic", dir / "readme.md",
                               dir / "missing.pdf", dir / "loose.pdf"});
  EXPECT_EQ(dropped, (Json{{"pdf", {dir / "scans/a.PDF", dir / "loose.pdf"}},
                          {"images", {dir / "scans/b.jpg", dir / "photo.heic"}}}));

  EXPECT_EQ(app.readLocalFile(dir / "photo.heic"), "heic");
  EXPECT_EQ(app.readLocalFile(dir / "scans/b.jpg"), "jpeg");
  EXPECT_NE(errorOf([&] { app.readLocalFile(dir / "scans/notes.txt"); }), kNoError);
  EXPECT_NE(errorOf([&] { app.readLocalFile(dir / "readme.md"); }), kNoError);
  EXPECT_NE(errorOf([&] { openPdf(dir / "secret.pdf"); }), kNoError);
  openPdf(dir / "scans/a.PDF");
  EXPECT_EQ(opened, 1);

  std::string written = app.saveFileUnique(dir / "scans/a.docx", "doc");
  EXPECT_EQ(written, dir / "scans/a.docx");
  EXPECT_EQ(errorOf([&] { app.saveFileUnique(dir / "scans/a.exe", "MZ"); }),
            "access denied: \"" + (dir / "scans/a.exe") + "\" is not an output file (.txt, .md, .docx, .csv or .xlsx)");
  EXPECT_FALSE(fs::exists(dir / "scans/a.exe"));
  EXPECT_EQ(errorOf([&] { app.access().checkReveal(written); }), kNoError);

  // The opened PDF's grant is kept for the next session; a file only dropped is not.
  AppService next;
  next.useGrantFile(dir / "profile/file-grants.json");
  EXPECT_EQ(errorOf([&] { next.access().checkSave(dir / "scans/a.partial.md"); }), kNoError);
  EXPECT_NE(errorOf([&] { next.readLocalFile(dir / "photo.heic"); }), kNoError);
}

}  // namespace
}  // namespace quillan
