// The service over a real Qt clipboard (the offscreen platform's) and real files.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QThread>
#include <QUrl>
#include <cstdlib>
#include <filesystem>

#include "services/desktop/desktop_service.h"
#include "services/image/byte_store.h"
#include "test_helpers.h"

namespace quillan {
namespace {

using testing::errorOf;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// The recording preparer fills this in. calls counts the invocations, so a test can show that
// preparation never ran.
struct Prepared {
  std::string name, bytes;
  int calls = 0;
};

// A preparer that records what it was given and answers like the real one.
DesktopService::Preparer recording(Prepared& seen) {
  // The lambda holds seen by reference, so the Prepared must outlive the service that keeps this
  // preparer. The reply echoes the name and byte count it was given, with a fixed handle, type and
  // 1 × 1 size, so tests can check what the service passes through.
  return [&seen](const std::string& name, const std::string& bytes) -> Json {
    seen.name = name;
    seen.bytes = bytes;
    ++seen.calls;
    return Json{{"handle", "h-test"}, {"size", bytes.size()}, {"name", name}, {"type", "image/webp"},
                {"width", 1}, {"height", 1}};
  };
}

// Encodes through a QBuffer into a QByteArray, giving real PNG bytes to compare with what reaches
// the preparer.
std::string pngOf(const QImage& image) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out.toStdString();
}

QImage smallPicture() {
  QImage image(12, 8, QImage::Format_RGB32);
  image.fill(Qt::white);
  // One black pixel at (3, 4) on white makes any lossy re-encoding show up when pixels are
  // compared.
  image.setPixelColor(3, 4, Qt::black);
  return image;
}

// QClipboard takes ownership of the QMimeData, which is why the tests allocate it with new and
// never delete it.
void putOnClipboard(QMimeData* data) { QGuiApplication::clipboard()->setMimeData(data); }

// Both image/png data and HTML naming a web picture are offered. The preparer must receive the PNG
// bytes unchanged, under the name clipboard.png.
TEST(PasteImage, EncodedBytesAreTakenAsTheyAre) {
  Prepared seen;
  DesktopService service(recording(seen));
  const std::string png = pngOf(smallPicture());
  auto* data = new QMimeData;
  data->setData("image/png", QByteArray::fromStdString(png));
  data->setHtml("<img src=\"https://example.org/a.png\">");
  putOnClipboard(data);
  Json result = service.pasteImage();
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["handle"], "h-test");
  EXPECT_EQ(seen.name, "clipboard.png");
  EXPECT_EQ(seen.bytes, png);
}

// Only raw image data is offered, so the service must encode it itself. Decoding what it passed
// and comparing every pixel with the source shows the PNG encoding lost nothing.
TEST(PasteImage, PixelsAreEncodedLosslessly) {
  Prepared seen;
  DesktopService service(recording(seen));
  auto* data = new QMimeData;
  data->setImageData(smallPicture());
  putOnClipboard(data);
  ASSERT_TRUE(service.pasteImage().is_object());
  EXPECT_EQ(seen.name, "clipboard.png");
  QImage decoded = QImage::fromData(QByteArray::fromStdString(seen.bytes), "PNG");
  ASSERT_FALSE(decoded.isNull());
  EXPECT_EQ(decoded.convertToFormat(QImage::Format_RGB32), smallPicture());
}

// The text file is listed first, so the service must skip it and take the image; the upper-case
// .PNG extension is still recognised.
TEST(PasteImage, ACopiedImageFileIsReadFromDisk) {
  TempDir dir;
  const std::string png = pngOf(smallPicture());
  writeText(dir / "receipt.PNG", png);
  writeText(dir / "notes.txt", "not an image");
  Prepared seen;
  DesktopService service(recording(seen));
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(QString::fromStdString(dir / "notes.txt")),
                 QUrl::fromLocalFile(QString::fromStdString(dir / "receipt.PNG"))});
  putOnClipboard(data);
  ASSERT_TRUE(service.pasteImage().is_object());
  EXPECT_EQ(seen.name, dir / "receipt.PNG");  // the path: preparation names it after the file
  EXPECT_EQ(seen.bytes, png);
}

// Each case must give a null result and leave the preparer uncalled.
TEST(PasteImage, NoImageChargesNothing) {
  TempDir dir;
  writeText(dir / "report.pdf", "%PDF-1.4");
  struct Case {
    const char* what;
    std::function<QMimeData*()> make;
  } cases[] = {
      {"empty", [] { return new QMimeData; }},
      {"text",
       [] {
         auto* d = new QMimeData;
         d->setText("hello");
         return d;
       }},
      {"a web link",
       [] {
         auto* d = new QMimeData;
         d->setUrls({QUrl("https://example.org/picture.png")});
         return d;
       }},
      {"a copied PDF with an icon picture",
       [&dir] {
         // The copied local file is not an image, so the icon picture offered beside it is ignored
         // too.
         auto* d = new QMimeData;
         d->setUrls({QUrl::fromLocalFile(QString::fromStdString(dir / "report.pdf"))});
         d->setImageData(smallPicture());
         return d;
       }},
      {"an empty image/png",
       [] {
         auto* d = new QMimeData;
         // An image/png entry with no bytes counts as no image, not as a failure.
         d->setData("image/png", QByteArray());
         return d;
       }},
  };
  // Each case gets a fresh Prepared and service, so a call in one case cannot be hidden by
  // another.
  for (const Case& c : cases) {
    Prepared seen;
    DesktopService service(recording(seen));
    putOnClipboard(c.make());
    EXPECT_TRUE(service.pasteImage().is_null()) << c.what;
    EXPECT_EQ(seen.calls, 0) << c.what;
  }
}

TEST(PasteImage, AMissingCopiedFileFailsClearly) {
  Prepared seen;
  DesktopService service(recording(seen));
  auto* data = new QMimeData;
  // The URL names a local file that does not exist. The error must contain that path, and
  // preparation must not run.
  data->setUrls({QUrl::fromLocalFile("/nonexistent-quillan/photo.jpg")});
  putOnClipboard(data);
  EXPECT_NE(errorOf([&] { service.pasteImage(); }).find("/nonexistent-quillan/photo.jpg"), std::string::npos);
  EXPECT_EQ(seen.calls, 0);
}

// A copied file on another machine is not even looked at, and data past a picked file's limit
// is refused; nothing reaches preparation.
TEST(PasteImage, NetworkFilesAndOversizedDataAreRefused) {
  Prepared seen;
  DesktopService service(recording(seen));
  auto* data = new QMimeData;
  // A file URL with a host names another machine. The error shows the path as "//host/…" and no
  // read is attempted.
  data->setUrls({QUrl("file://server.example/share/photo.jpg")});
  putOnClipboard(data);
  EXPECT_EQ(errorOf([&] { service.pasteImage(); }),
            "refusing to read \"//server.example/share/photo.jpg\": a copied file is read only from this computer's own "
            "disks");

  data = new QMimeData;
  // 256 << 20 is 268435456 bytes, or 256 MiB. One byte more is the smallest size refused, and that
  // exact count appears in the message.
  data->setData("image/png", QByteArray(static_cast<qsizetype>(256 << 20) + 1, 'x'));
  putOnClipboard(data);
  EXPECT_EQ(errorOf([&] { service.pasteImage(); }),
            "the image on the clipboard is too large: 268435457 bytes (at most 256 MiB are read)");
  // Replacing the clipboard contents lets the clipboard drop the oversized data before later tests
  // run.
  putOnClipboard(new QMimeData);
  EXPECT_EQ(seen.calls, 0);
}

TEST(PasteImage, RealPreparationKeepsTheImageInTheStore) {
  // prepareUploadBytes is the real preparer, so the result comes from actual WebP encoding and is
  // kept in the shared byte store.
  DesktopService service(prepareUploadBytes);
  QImage page(600, 300, QImage::Format_RGB32);
  page.fill(Qt::white);
  auto* data = new QMimeData;
  data->setImageData(page);
  putOnClipboard(data);
  Json result = service.pasteImage();
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["name"], "clipboard.png");
  EXPECT_EQ(result["type"], "image/webp");
  // A 600 × 300 image is small enough to keep its size through preparation.
  EXPECT_EQ(result["width"], 600);
  EXPECT_EQ(result["height"], 300);
  // The handle must resolve in sharedByteStore to bytes of the reported size, in a RIFF/WEBP
  // container.
  auto bytes = sharedByteStore().get(result["handle"].get<std::string>());
  EXPECT_EQ(bytes->size(), result["size"].get<std::size_t>());
  EXPECT_EQ(bytes->substr(0, 4), "RIFF");
  EXPECT_EQ(bytes->substr(8, 4), "WEBP");
  // Released so the shared store does not keep this image for the rest of the run.
  sharedByteStore().release(result["handle"].get<std::string>());
}

TEST(CopyText, PutsTheTextOnTheClipboard) {
  DesktopService service(nullptr);
  // Mixed scripts and a newline check that the text reaches the clipboard with no character or
  // line lost.
  service.copyText("Zeile 1\nLigne 2 · 行 3");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Zeile 1\nLigne 2 · 行 3");
}

TEST(WriteChosenFile, OnlyTheDialogsAnswerAndOnlyOnce) {
  TempDir dir;
  DesktopService service(nullptr);
  const std::string path = dir / "text.md";
  writeText(path, "old");
  // No dialog has offered this path yet, so the write is refused and the old content stays.
  EXPECT_EQ(errorOf([&] { service.writeChosenFile(path, "new"); }),
            "refusing to write \"" + path + "\": it was not chosen in the save dialog");
  EXPECT_EQ(readText(path), "old");

  // offerChosen records the path as one the save dialog returned, which is what allows the next
  // write.
  service.sessionFiles().offerChosen(path);
  service.writeChosenFile(path, "new");  // the dialog asked before replacing
  EXPECT_EQ(readText(path), "new");
  EXPECT_TRUE(service.sessionFiles().wasWritten(path));
  // The first write takes the chosen path, so a second write is refused. The check only asks that
  // some error is raised, and the file keeps its content.
  EXPECT_NE(errorOf([&] { service.writeChosenFile(path, "again"); }), "(no error)");
  EXPECT_EQ(readText(path), "new");
}

TEST(WriteChosenFile, AFailedWriteLeavesTheOldFile) {
  TempDir dir;
  DesktopService service(nullptr);
  // The parent folder does not exist, so creating the file fails.
  const std::string path = dir / "missing-folder/text.txt";
  service.sessionFiles().offerChosen(path);
  EXPECT_NE(errorOf([&] { service.writeChosenFile(path, "x"); }).find("failed to create"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A failed write does not record the path as written, so it cannot be opened later.
  EXPECT_FALSE(service.sessionFiles().wasWritten(path));
}

#ifdef QUILLAN_TEST_SEAMS
TEST(OpenFile, RunsTheEnvironmentsHandlerOnlyForWrittenFiles) {
  TempDir dir;
  const std::string log = dir / "opened.log";
  const std::string handler = dir / "handler.sh";
  // The handler appends its first argument to the log, one line per call, so the test sees exactly
  // which paths were handed over.
  writeText(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log + "'\n");
  // owner_all includes execute permission, so the script can be run.
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  ::setenv(DesktopService::kOpenHandlerVariable, handler.c_str(), 1);
  // The variable is removed right after construction, so only what the constructor read can send
  // openFile to the script.
  DesktopService service(nullptr);
  ::unsetenv(DesktopService::kOpenHandlerVariable);

  const std::string result = dir / "scan.jpg.txt";
  writeText(result, "text");
  writeText(dir / "other.txt", "text");
  // The file exists but the service did not write it, so it is refused; other.txt, which is also
  // unrecorded, is refused as well.
  EXPECT_EQ(errorOf([&] { service.openFile(result); }),
            "refusing to open \"" + result + "\": the program did not write it in this session");
  EXPECT_NE(errorOf([&] { service.openFile(dir / "other.txt"); }), "(no error)");

  service.sessionFiles().recordWritten(result);
  service.openFile(result);
  QElapsedTimer timer;
  timer.start();
  while (readText(log).empty() && timer.elapsed() < 5000) QThread::msleep(20);
  EXPECT_EQ(readText(log), result + "\n");

  std::filesystem::remove(result);
  // Once the recorded file is deleted, opening it fails with a message instead of passing a
  // missing path on.
  EXPECT_EQ(errorOf([&] { service.openFile(result); }), "failed to open \"" + result + "\": the file no longer exists");
}

#endif  // QUILLAN_TEST_SEAMS

TEST(WriteChosenFile, OnlyTheKindsTheDialogOffers) {
  TempDir dir;
  DesktopService service(nullptr);
  // Each name is refused even though it was offered: other extensions, a trailing dot after .md, a
  // bare ".md" with no stem, and no extension at all. The file is never created.
  for (const char* name : {"notes.bat", "notes.exe", "notes.md.lnk", "table.csv", ".md", "notes.md.", "notes"}) {
    const std::string path = dir / name;
    service.sessionFiles().offerChosen(path);
    EXPECT_EQ(errorOf([&] { service.writeChosenFile(path, "x"); }),
              "refusing to write \"" + path + "\": only .txt, .md or .docx files are saved here")
        << name;
    EXPECT_FALSE(std::filesystem::exists(path)) << name;
  }
  // The extension check ignores letter case.
  const std::string upper = dir / "NOTES.MD";
  service.sessionFiles().offerChosen(upper);
  service.writeChosenFile(upper, "text");
  EXPECT_EQ(readText(upper), "text");
}

// Refused before anything is started: the system's default program may run what it is given.
TEST(OpenFile, OnlyOutputKindsAreOpenedEvenWhenTheProgramWroteThem) {
  TempDir dir;
  DesktopService service(nullptr);
  // Each file is recorded as written and is still refused for its kind; .hidden.txt is refused
  // despite its .txt ending.
  for (const char* name : {"run.bat", "setup.exe", "page.hta", "readme.lnk", "evil.desktop", "scan.txt.sh", ".hidden.txt"}) {
    const std::string path = dir / name;
    writeText(path, "x");
    service.sessionFiles().recordWritten(path);
    EXPECT_EQ(errorOf([&] { service.openFile(path); }),
              "refusing to open \"" + path + "\": only output files (.txt, .md, .docx, .csv or .xlsx) are opened")
        << name;
  }
  // A written result swapped for a link is not handed over either.
  writeText(dir / "run.sh", "#!/bin/sh\n");
  const std::string linked = dir / "result.txt";
  // result.txt becomes a symlink to a shell script. It keeps an allowed name but is no longer a
  // plain file.
  ASSERT_EQ(::symlink((dir / "run.sh").c_str(), linked.c_str()), 0);
  service.sessionFiles().recordWritten(linked);
  EXPECT_EQ(errorOf([&] { service.openFile(linked); }), "refusing to open \"" + linked + "\": it is no longer a plain file");
}

#ifdef QUILLAN_TEST_SEAMS
TEST(OpenFile, EveryOutputKindIsOpened) {
  TempDir dir;
  const std::string log = dir / "opened.log";
  const std::string handler = dir / "handler.sh";
  writeText(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log + "'\n");
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  ::setenv(DesktopService::kOpenHandlerVariable, handler.c_str(), 1);
  DesktopService service(nullptr);
  ::unsetenv(DesktopService::kOpenHandlerVariable);
  std::string expected;
  // Each open is awaited before the next one, so the log lines come in the expected order.
  // table.XLSX shows the extension is matched without regard to case.
  for (const char* name : {"a.txt", "b.md", "c.docx", "d.csv", "table.XLSX"}) {
    const std::string result = dir / name;
    writeText(result, "x");
    service.sessionFiles().recordWritten(result);
    service.openFile(result);
    expected += result + "\n";
    QElapsedTimer timer;
    timer.start();
    while (readText(log) != expected && timer.elapsed() < 5000) QThread::msleep(20);
  }
  EXPECT_EQ(readText(log), expected);
}
#endif  // QUILLAN_TEST_SEAMS

TEST(OpenFile, EveryFileTheSavesWroteMayBeOpened) {
  MethodRegistry registry;
  DesktopService service(nullptr);
  registerDesktopService(registry, service);  // before or after the saves: hooks go by name
  // Each save returns the path it wrote: the first appends " (2)" to the requested path, the
  // second joins the folder and the relative name.
  registry.add("main.AppService.SaveFileUnique", 2,
               [](const Json& args) -> Json { return argString(args, 0) + " (2)"; });
  registry.add("main.AppService.SaveFileUniqueIn", 3,
               [](const Json& args) -> Json { return argString(args, 0) + "/" + argString(args, 1); });
  registry.invoke(fnv1a32("main.AppService.SaveFileUnique"), R"(["/home/u/a.jpg.txt", ""])");
  registry.invoke(fnv1a32("main.AppService.SaveFileUniqueIn"), R"(["/out", "a/b/scan.docx", ""])");
  // The path a save returned is recorded, not the one it was asked for.
  EXPECT_TRUE(service.sessionFiles().wasWritten("/home/u/a.jpg.txt (2)"));
  EXPECT_FALSE(service.sessionFiles().wasWritten("/home/u/a.jpg.txt"));
  EXPECT_TRUE(service.sessionFiles().wasWritten("/out/a/b/scan.docx"));
}

TEST(CaptureShortcut, ReportsWhereNoGlobalShortcutIsPossible) {
  DesktopService service(nullptr);
  Json r = service.setCaptureShortcut("", true);  // the offscreen platform has no key grabs
  // An empty shortcut selects the default. The platform cannot grab keys, so the shortcut is
  // neither supported nor active.
  EXPECT_EQ(r["shortcut"], r["defaultShortcut"]);
  EXPECT_EQ(r["supported"], false);
  EXPECT_EQ(r["active"], false);
  r = service.setCaptureShortcut("alt+shift+f9", true);
  // The shortcut is kept in canonical spelling even where it cannot be grabbed.
  EXPECT_EQ(r["shortcut"], "Alt+Shift+F9");
  // Parser errors reach the caller with "invalid shortcut: " in front.
  EXPECT_EQ(errorOf([&] { service.setCaptureShortcut("Shift+Q", true); }),
            "invalid shortcut: the shortcut \"Shift+Q\" needs Ctrl, Alt or Meta");
}

// The ids the page holds as constants.
TEST(MethodTable, DesktopServiceIds) {
  struct Row {
    std::uint32_t id;
    const char* name;
    std::size_t args;
  };
  const Row rows[] = {
      {2579142293u, "main.DesktopService.PasteImage", 0},
      {2311213336u, "main.DesktopService.CaptureArea", 1},
      {2418202931u, "main.DesktopService.CopyText", 1},
      {2366230939u, "main.DesktopService.ChooseSaveFile", 2},
      {653592040u, "main.DesktopService.WriteChosenFile", 2},
      {2173674351u, "main.DesktopService.OpenFile", 1},
      {3299111100u, "main.DesktopService.Notify", 2},
      {1924723209u, "main.DesktopService.SetCaptureShortcut", 2},
  };
  MethodRegistry registry;
  DesktopService service(nullptr);
  registerDesktopService(registry, service);
  // The registry must hold exactly these eight methods and no more.
  EXPECT_EQ(registry.all().size(), std::size(rows));
  for (const Row& r : rows) {
    // Each id must resolve to the listed qualified name and argument count.
    const NativeMethod* m = registry.find(r.id);
    ASSERT_NE(m, nullptr) << r.name;
    EXPECT_EQ(m->qualifiedName, r.name);
    EXPECT_EQ(m->argCount, r.args) << r.name;
  }
}

}  // namespace
}  // namespace quillan
