// The grant store: one shape for every entry, accounts kept apart even on one path, expiry,
// the older list of paused PDFs carried over, and a file that is the old list or the new one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "services/app/app_service.h"
#include "services/app/grant_store.h"
#include "services/app/output_folder.h"
#include "services/desktop/session_files.h"
#include "test_helpers.h"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using files::GrantStore;
using files::StoredGrant;
using files::StoredGrantKind;
using testing::errorOf;
using testing::modeOf;
using testing::readText;
using testing::TempDir;
using testing::writeText;

constexpr long long kDay = 24LL * 60 * 60 * 1000;

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StoredGrant entryOf(StoredGrantKind kind, const std::string& path, const std::string& account, std::string pdfId = {}) {
  StoredGrant g;
  g.kind = kind;
  g.path = path;
  g.account = account;
  g.identity = platform::FileIdentity{1, std::hash<std::string>{}(path)};
  g.allows = ~0u;
  if (kind == StoredGrantKind::PausedPdf) g.data = files::PausedPdfData{std::move(pdfId)};
  return g;
}

// An account's paused PDFs as the page is told: "job" or "job>saved-name", most recent first.
std::string listed(AppService& app, const std::string& account) {
  std::string out;
  const Json list = app.listPausedPDFs(account);
  for (const Json& f : list.at("files")) {
    if (!out.empty()) out += " ";
    out += f.at("pdfId").get<std::string>();
    if (f.contains("savedAs")) out += ">" + fs::path(f.at("savedAs").get<std::string>()).filename().string();
  }
  return out;
}

// Two people on one computer pause the same PDF: each keeps, lists, saves and forgets only
// their own job, and neither loses theirs to the other's calls.
TEST(GrantStore, TwoAccountsOnOnePathStayApart) {
  TempDir dir;
  fs::create_directories(dir / "scans");
  writeText(dir / "scans/report.pdf", "%PDF");
  const std::string pdf = dir / "scans/report.pdf";
  const std::string grants = dir / "profile/file-grants.json";
  AppService app;
  app.useGrantFile(grants);
  MethodRegistry registry;
  registerAppService(registry, app);
  auto call = [&](const char* method, Json args) {
    return registry.invoke(fnv1a32(std::string("main.AppService.") + method), args.dump());
  };
  app.takeDrop({pdf});

  struct Step {
    const char* what;
    std::function<void()> act;
    const char* ann;  // what each account is told afterwards
    const char* bob;
  } steps[] = {
      {"ann pauses it", [&] { call("KeepPausedPDF", Json::array({"ann", pdf, "job-a", {{"pageCount", 2}}, ""})); },
       "job-a", ""},
      {"bob pauses the same PDF", [&] { call("KeepPausedPDF", Json::array({"bob", pdf, "job-b", {{"pageCount", 2}}, ""})); },
       "job-a", "job-b"},
      {"ann starts afresh: a new job replaces only hers",
       [&] { call("KeepPausedPDF", Json::array({"ann", pdf, "job-a2", nullptr, ""})); }, "job-a2", "job-b"},
      {"bob forgets with ann's job id", [&] { call("ForgetPausedPDF", Json::array({"bob", pdf, "job-a2"})); }, "job-a2",
       "job-b"},
      {"ann forgets her old job id", [&] { call("ForgetPausedPDF", Json::array({"ann", pdf, "job-a"})); }, "job-a2",
       "job-b"},
      {"ann saves her output",
       [&] {
         call("SavePdfOutput", Json::array({"ann", pdf, "job-a2", {{"path", dir / "scans/report.md"}}, base64Encode("a")}));
       },
       "job-a2>report.md", "job-b"},
      {"bob saves under ann's job id: written, but nothing recorded for anyone",
       [&] {
         call("SavePdfOutput", Json::array({"bob", pdf, "job-a2", {{"path", dir / "scans/report.txt"}}, base64Encode("b")}));
       },
       "job-a2>report.md", "job-b"},
      {"ann forgets her saved job", [&] { call("ForgetPausedPDF", Json::array({"ann", pdf, "job-a2"})); }, "", "job-b"},
      {"bob saves his own", [&] {
         call("SavePdfOutput", Json::array({"bob", pdf, "job-b", {{"path", dir / "scans/report.docx"}}, base64Encode("b")}));
       },
       "", "job-b>report.docx"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(listed(app, "ann"), s.ann);
    EXPECT_EQ(listed(app, "bob"), s.bob);
  }

  // After a restart each finds what is theirs.
  AppService next;
  next.useGrantFile(grants);
  EXPECT_EQ(listed(next, "ann"), "");
  EXPECT_EQ(listed(next, "bob"), "job-b>report.docx");
  // Another account's entry lends neither its list nor its saves.
  const std::string ann = "ann", bob = "bob";
  EXPECT_EQ(errorOf([&] { next.access().checkSave(dir / "scans/report.md", &ann); }).rfind("access denied", 0), 0u);
  EXPECT_EQ(errorOf([&] { next.access().checkSave(dir / "scans/report.md", &bob); }), "(no error)");
}

TEST(GrantStore, EntriesExpireAndAClockSetBackDoesNotStretchThem) {
  TempDir dir;
  const std::string file = dir / "grants.json";
  const long long now = nowMs();
  auto at = [&](const std::string& name, const std::string& account, long long grantedAt, long long expiresAt) {
    StoredGrant g = entryOf(StoredGrantKind::PausedPdf, dir / name, account, "job");
    g.allows = files::kindRule(StoredGrantKind::PausedPdf).allows;
    g.grantedAt = grantedAt;
    g.expiresAt = expiresAt;
    return g;
  };
  writeText(file, files::grantStoreText({
                      at("fresh.pdf", "ann", now - kDay, now + 29 * kDay),
                      at("old.pdf", "ann", now - 31 * kDay, now - kDay),
                      at("future.pdf", "ann", now + 31 * kDay, now + 61 * kDay),
                      at("long.pdf", "bob", now - 29 * kDay, now + 365 * kDay),  // past the kind's lifetime
                      at("gone.pdf", "bob", now - 40 * kDay, now + 365 * kDay),
                  }));
  GrantStore store(files::PathStyle::Posix);
  store.useFile(file);
  std::vector<std::string> names;
  for (const auto& account : {"ann", "bob"}) {
    for (const StoredGrant& g : store.list(StoredGrantKind::PausedPdf, account)) {
      names.push_back(fs::path(g.path).filename().string());
      EXPECT_LE(g.expiresAt, g.grantedAt + files::kPausedPdfLifetimeMs) << g.path;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.pdf", "long.pdf"}));
  // The expired entries are gone from the file too, and give nothing.
  EXPECT_EQ(files::parseGrantStore(readText(file)).size(), 2u);
  auto key = files::grantKey(dir / "old.pdf", files::PathStyle::Posix);
  EXPECT_FALSE(store.permitting(*key, files::kAllowOpen, nullptr).has_value());
}

// A list written by the earlier version of the program: paused PDFs by path alone, the owner
// (when any) only in the page's details.
TEST(GrantStore, TheOlderListIsCarriedOver) {
  TempDir dir;
  fs::create_directories(dir / "scans");
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"}) writeText(dir / (std::string("scans/") + name), "%PDF");
  const std::string file = dir / "profile/file-grants.json";
  fs::create_directories(dir / "profile");
  const long long now = nowMs();
  nlohmann::json old{
      {"version", 2},
      {"paused",
       {
           {{"path", dir / "scans/a.pdf"}, {"pdfId", "job-a"}, {"device", 1}, {"file", 2}, {"keptAt", now - kDay},
            {"details", {{"userId", "ann"}, {"name", "a.pdf"}, {"pageCount", 3}}},
            {"savedAs", dir / "scans/a.md"}},
           {{"path", dir / "scans/b.pdf"}, {"pdfId", "job-b"}, {"device", 1}, {"file", 3}, {"keptAt", now - kDay}},
           {{"path", dir / "scans/c.pdf"}, {"pdfId", "job-c"}, {"device", 1}, {"file", 4}, {"keptAt", now - kDay},
            {"details", {{"name", "c.pdf"}, {"pageCount", 1}}}},
           {{"path", dir / "scans/d.pdf"}, {"pdfId", "../d"}, {"device", 1}, {"file", 5}, {"keptAt", now}},
           {{"path", dir / "scans/e.pdf"}, {"pdfId", "job-e"}, {"device", 1}, {"file", 6}, {"keptAt", now - 31 * kDay},
            {"details", {{"userId", "bob"}}}},
       }},
  };
  writeText(file, old.dump());

  AppService app;
  app.useGrantFile(file);
  // Written afresh in the store's form straight away: the owner named by the details, none
  // otherwise; the unreadable and the expired entries are gone.
  std::vector<StoredGrant> carried = files::parseGrantStore(readText(file));
  ASSERT_EQ(carried.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(readText(file)).at("version"), 3);
  EXPECT_EQ(carried[0].account, "ann");
  EXPECT_EQ(carried[0].paused()->savedAs, dir / "scans/a.md");
  EXPECT_EQ(carried[0].identity, (platform::FileIdentity{1, 2}));
  EXPECT_EQ(carried[0].expiresAt, now - kDay + files::kPausedPdfLifetimeMs);
  EXPECT_EQ(files::allowNames(carried[0].allows), (std::vector<std::string>{"open", "save-outputs-beside", "reveal"}));
  EXPECT_EQ(carried[1].account, "");
  EXPECT_EQ(carried[2].account, "");
  // The grants hold as before.
  EXPECT_EQ(app.access().checkOpenPdf(dir / "scans/b.pdf"), (platform::FileIdentity{1, 3}));
  EXPECT_EQ(errorOf([&] { app.access().checkSave(dir / "scans/a (2).txt"); }), "(no error)");

  // Those without an owner go to the first account that asks; nobody else sees them then.
  EXPECT_EQ(listed(app, "bob"), "job-b job-c");
  EXPECT_EQ(listed(app, "ann"), "job-a>a.md");
  AppService next;
  next.useGrantFile(file);
  EXPECT_EQ(listed(next, "ann"), "job-a>a.md");
  EXPECT_EQ(listed(next, "bob"), "job-b job-c");
  EXPECT_EQ(listed(next, "cat"), "");
}

TEST(GrantStore, TheFileIsTheOldListOrTheNewOne) {
  TempDir dir;
  const std::string file = dir / "profile/grants.json";
  GrantStore store(files::PathStyle::Posix);
  store.useFile(file);
  store.put(entryOf(StoredGrantKind::PausedPdf, dir / "a.pdf", "ann", "job-a"));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "profile"), fs::directory_iterator()), 1);
  const std::string before = readText(file);

  // The file cannot be replaced (a folder took its name): the change is refused and undone,
  // and no temporary file is left behind.
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(errorOf([&] { store.put(entryOf(StoredGrantKind::PausedPdf, dir / "b.pdf", "ann", "job-b")); })
                .rfind("failed to keep the grants: ", 0),
            0u);
  ASSERT_EQ(store.list(StoredGrantKind::PausedPdf, "ann").size(), 1u);
  EXPECT_EQ(store.list(StoredGrantKind::PausedPdf, "ann")[0].paused()->pdfId, "job-a");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "profile"), fs::directory_iterator()), 1);
  fs::remove(file);
  writeText(file, before);

  // Entries of kinds that last the session are never written.
  store.put(entryOf(StoredGrantKind::OutputFolder, dir / "out", "ann"));
  store.put(entryOf(StoredGrantKind::PausedPdf, dir / "b.pdf", "ann", "job-b"));
  std::vector<StoredGrant> written = files::parseGrantStore(readText(file));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].path, dir / "b.pdf");
  EXPECT_EQ(written[1].path, dir / "a.pdf");
  EXPECT_EQ(store.list(StoredGrantKind::OutputFolder, "ann").size(), 1u);
}

// The checks: each kind allows at most its own, each match rule in one place, one account's
// entries or any account's.
TEST(GrantStore, ChecksByWhatAnEntryAllows) {
  GrantStore store(files::PathStyle::Posix);
  store.put(entryOf(StoredGrantKind::PausedPdf, "/s/report.pdf", "ann", "job"));
  store.put(entryOf(StoredGrantKind::OutputFolder, "/out", "ann"));
  EXPECT_EQ(files::allowNames(store.list(StoredGrantKind::PausedPdf, "ann").at(0).allows),
            (std::vector<std::string>{"open", "save-outputs-beside", "reveal"}));
  const std::string ann = "ann", bob = "bob";
  struct Case {
    const char* path;
    files::Allow what;
    const std::string* account;
    bool allowed;
  } cases[] = {
      {"/s/report.pdf", files::kAllowOpen, nullptr, true},
      {"/s/report.pdf", files::kAllowOpen, &ann, true},
      {"/s/report.pdf", files::kAllowOpen, &bob, false},
      {"/s/report.pdf", files::kAllowReveal, nullptr, true},
      {"/s/report.pdf", files::kAllowReplace, nullptr, false},
      {"/s/report (2).docx", files::kAllowSaveOutputsBeside, &ann, true},
      {"/s/report.partial.md", files::kAllowSaveOutputsBeside, nullptr, true},
      {"/s/report.docx", files::kAllowSaveOutputsBeside, &bob, false},
      {"/s/other.docx", files::kAllowSaveOutputsBeside, nullptr, false},
      {"/s/sub/report.docx", files::kAllowSaveOutputsBeside, nullptr, false},
      {"/s/report.pdf/x.txt", files::kAllowSaveBelow, nullptr, false},
      {"/out/a/b.txt", files::kAllowSaveBelow, &ann, true},
      {"/out/b.txt", files::kAllowSaveBelow, &bob, false},
      {"/out", files::kAllowSaveBelow, nullptr, false},
      {"/outside/b.txt", files::kAllowSaveBelow, nullptr, false},
      {"/out/b.txt", files::kAllowOpen, nullptr, false},
      {"/out", files::kAllowOpen, nullptr, false},
  };
  for (const Case& c : cases) {
    auto key = files::grantKey(c.path, files::PathStyle::Posix);
    ASSERT_TRUE(key.has_value()) << c.path;
    EXPECT_EQ(store.permitting(*key, c.what, c.account).has_value(), c.allowed)
        << c.path << " " << files::allowNames(c.what).at(0) << " " << (c.account ? *c.account : "(any)");
  }
  // A file cannot widen what its entries allow.
  nlohmann::json doc = nlohmann::json::parse(files::grantStoreText({entryOf(StoredGrantKind::PausedPdf, "/s/a.pdf", "ann", "j")}));
  doc["grants"][0]["allows"] = {"open", "save-below", "replace"};
  std::vector<StoredGrant> read = files::parseGrantStore(doc.dump());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].allows, static_cast<unsigned>(files::kAllowOpen));
  // Nor name an account that is not one, or a kind that lasts only the session.
  doc["grants"][0]["account"] = "a\nb";
  EXPECT_TRUE(files::parseGrantStore(doc.dump()).empty());
  doc["grants"][0]["account"] = "ann";
  doc["grants"][0]["kind"] = "output-folder";
  doc["grants"][0]["allows"] = {"save-below"};
  EXPECT_TRUE(files::parseGrantStore(doc.dump()).empty());
}

// The session's own entries: an output folder picked for results and the outputs the program
// wrote live in the one store beside a kept PDF, never reach its file (not even when the file is
// loaded again), belong to no account, and allow what they did when they were lists of their own:
// a save below the picked folder only, reveal of what the host saved, Open of what was saved or
// written from the save dialog.
TEST(GrantStore, TheSessionsOutputFoldersAndWrittenOutputsStayInMemoryAndAllowWhatTheyDid) {
  TempDir dir;
  const std::string file = dir / "grants.json";
  fs::create_directories(dir / "out");
  files::FileAccess access(files::PathStyle::Posix);
  access.useGrantFile(file);
  GrantStore& store = access.store();
  files::OutputFolders folders(store, files::PathStyle::Posix);
  desktop::SessionFiles opened(&store, files::PathStyle::Posix);
  store.put(entryOf(StoredGrantKind::PausedPdf, dir / "kept.pdf", "ann", "job"));

  folders.grant(dir / "out");
  const std::string saved = folders.save(dir / "out", "sub/result.txt", "text");
  access.grantWritten(saved);     // what AppService does after a save
  opened.recordWritten(saved);    // and DesktopService after the same save
  opened.recordWritten(dir / "chosen.md");  // a "Save as" answer: opened, not revealed
  // Loading the file again keeps what this session granted.
  access.useGrantFile(file);

  auto allowed = [](const std::function<void()>& fn) { return errorOf(fn) == "(no error)"; };
  struct Case {
    const char* what;
    std::function<bool()> allowed;
    bool expected;
  } cases[] = {
      {"save below the picked folder", [&] { return allowed([&] { folders.save(dir / "out", "a/b.md", "x"); }); }, true},
      {"save into a folder below the picked one, named as the folder",
       [&] { return allowed([&] { folders.save(dir / "out/sub", "c.md", "x"); }); }, false},
      {"save below a folder above the picked one", [&] { return allowed([&] { folders.save(dir.path(), "d.md", "x"); }); }, false},
      {"reveal the saved output", [&] { return allowed([&] { access.checkReveal(saved); }); }, true},
      {"reveal the save dialog's file", [&] { return allowed([&] { access.checkReveal(dir / "chosen.md"); }); }, false},
      {"reveal a file in the picked folder nobody wrote",
       [&] { return allowed([&] { access.checkReveal(dir / "out/other.txt"); }); }, false},
      {"reveal the picked folder", [&] { return allowed([&] { access.checkReveal(dir / "out"); }); }, false},
      {"open the saved output", [&] { return opened.wasWritten(saved); }, true},
      {"open the save dialog's file", [&] { return opened.wasWritten(dir / "chosen.md"); }, true},
      {"open a file in the picked folder nobody wrote", [&] { return opened.wasWritten(dir / "out/other.txt"); }, false},
      {"open the kept PDF (the engine's only)", [&] { return opened.wasWritten(dir / "kept.pdf"); }, false},
      {"open the picked folder", [&] { return opened.wasWritten(dir / "out"); }, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.allowed(), c.expected) << c.what;

  // No account owns them or can claim them, and the file holds the kept PDF alone.
  EXPECT_EQ(store.list(StoredGrantKind::OutputFolder, files::kSessionOwner).size(), 1u);
  // One entry per written file: the host's reveal and the desktop's Open of the same save meet in it.
  std::vector<StoredGrant> written = store.list(StoredGrantKind::WrittenOutput, files::kSessionOwner);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].path, saved);
  EXPECT_EQ(files::allowNames(written[1].allows), (std::vector<std::string>{"open", "reveal"}));
  EXPECT_EQ(store.claimUnowned(StoredGrantKind::WrittenOutput, "ann"), 0u);
  EXPECT_TRUE(store.list(StoredGrantKind::WrittenOutput, "ann").empty());
  EXPECT_NE(errorOf([&] { store.put(entryOf(StoredGrantKind::PausedPdf, dir / "x.pdf", files::kSessionOwner, "j")); }),
            "(no error)");
  const std::string text = readText(file);
  EXPECT_EQ(text.find("output-folder"), std::string::npos) << text;
  EXPECT_EQ(text.find("written-output"), std::string::npos) << text;
  EXPECT_EQ(text.find("result.txt"), std::string::npos) << text;
  std::vector<StoredGrant> onDisk = files::parseGrantStore(text);
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk[0].kind, StoredGrantKind::PausedPdf);
  // The next session starts with none of them.
  files::FileAccess next(files::PathStyle::Posix);
  next.useGrantFile(file);
  files::OutputFolders nextFolders(next.store(), files::PathStyle::Posix);
  desktop::SessionFiles nextOpened(&next.store(), files::PathStyle::Posix);
  EXPECT_NE(errorOf([&] { nextFolders.save(dir / "out", "e.md", "x"); }).find("was not chosen as an output folder"),
            std::string::npos);
  EXPECT_NE(errorOf([&] { next.checkReveal(saved); }).find("was neither chosen nor written"), std::string::npos);
  EXPECT_FALSE(nextOpened.wasWritten(saved));
}

}  // namespace
}  // namespace quillan
