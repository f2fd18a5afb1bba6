#include <gtest/gtest.h>

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "shell/drop_handler.h"
#include "shell/main_window.h"
#include "test_helpers.h"

namespace quillan {
namespace {

TEST(WindowTitle, FollowsThePageAndFallsBackToTheAppName) {
  const QUrl page("quillan://app/#/pdf-ocr");
  struct Case {
    const char* pageTitle;
    const char* windowTitle;
  } cases[] = {
      {"Quillan Desktop", "Quillan Desktop"},
      {"2/5 · 40% · Quillan Desktop", "2/5 · 40% · Quillan Desktop"},
      {"", "Quillan Desktop"},
      {"   ", "Quillan Desktop"},
      {"quillan://app/#/pdf-ocr", "Quillan Desktop"},  // the engine's stand-in when there is no title
      {"app/", "Quillan Desktop"},
      {"about:blank", "Quillan Desktop"},  // before the page has loaded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowTitleFor(QString::fromUtf8(c.pageTitle), page).toStdString(), c.windowTitle) << c.pageTitle;
  }
}

TEST(WindowMinimumSize, NeverExceedsTheScreensAvailableArea) {
  struct Case {
    QSize available, frame, expected;
  } cases[] = {
      {{1920, 1040}, {0, 30}, {1024, 768}},     // a full-HD screen at 100 %
      {{1280, 690}, {0, 30}, {1024, 660}},      // 1920 × 1080 at 150 % less the task bar
      {{1280, 720}, {0, 0}, {1024, 720}},       // frame not known yet
      {{800, 600}, {16, 39}, {784, 561}},       // a small screen
      {{0, 0}, {0, 0}, {1024, 768}},            // no screen information
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fittedMinimumSize({1024, 768}, c.available, c.frame), c.expected)
        << c.available.width() << "x" << c.available.height();
  }
}

TEST(FileDrop, OnlyLocalPdfsImagesAndFoldersAreTaken) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  std::ofstream(dir / "notes.txt") << "x";
  auto mime = [](std::initializer_list<QUrl> urls, const char* text = nullptr) {
    auto* data = new QMimeData;
    if (urls.size()) data->setUrls(QList<QUrl>(urls));
    if (text) data->setText(QString::fromUtf8(text));
    return std::unique_ptr<QMimeData>(data);
  };
  auto local = [&](const std::string& name) { return QUrl::fromLocalFile(QString::fromStdString(dir / name)); };

  auto pdfAndWeb = mime({local("a.pdf"), QUrl("https://example.com/b.pdf"), local("c.HEIC")});
  EXPECT_TRUE(isFileDrag(pdfAndWeb.get()));
  EXPECT_EQ(localDropPaths(pdfAndWeb.get()), (std::vector<std::string>{dir / "a.pdf", dir / "c.HEIC"}));

  EXPECT_TRUE(isFileDrag(mime({local("folder")}).get()));
  EXPECT_FALSE(isFileDrag(mime({local("notes.txt")}).get()));
  EXPECT_FALSE(isFileDrag(mime({QUrl("https://example.com/scan.pdf")}).get()));
  EXPECT_FALSE(isFileDrag(mime({}, "/home/u/a.pdf").get()));
  EXPECT_TRUE(localDropPaths(mime({}, "file:///home/u/a.pdf").get()).empty());
}

// The page can start a drag with any file:// address (a folder of the user's, a PDF elsewhere);
// dropped back onto the window it would be granted like a drop from the file manager. A drag
// that began in this program has a source object; only drags without one are taken.
TEST(FileDrop, DragsThatBeganInThisProgramAreRefused) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "Documents");
  std::ofstream(dir / "tax.pdf") << "%PDF-1.4";
  QMimeData folder, pdf, text;
  folder.setUrls({QUrl::fromLocalFile(QString::fromStdString(dir / "Documents"))});
  pdf.setUrls({QUrl::fromLocalFile(QString::fromStdString(dir / "tax.pdf"))});
  text.setText("hello");
  QObject webView;  // stands for the web view, the source of the page's drags
  for (const QMimeData* data : {&folder, &pdf}) {
    EXPECT_TRUE(isFileDropFromOutside(nullptr, data));
    EXPECT_FALSE(isFileDropFromOutside(&webView, data));
  }
  EXPECT_FALSE(isFileDropFromOutside(nullptr, &text));
  EXPECT_FALSE(isFileDropFromOutside(static_cast<const QDropEvent*>(nullptr)));
  // Real drags through the window, one begun by the page and refused: e2e/shell/drop.test.ts.
}

}  // namespace
}  // namespace quillan
