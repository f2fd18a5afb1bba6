// The sandboxed PDFium engine: page geometry, background, errors, fonts, limits and the pool.
#include "pdf_engine.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_pool.h"
#include "pdf_fixtures.h"

namespace quillan::pdf {
namespace {

using namespace std::chrono_literals;
using quillan::testing::buildPdf;
using quillan::testing::FixturePage;
using quillan::testing::TempFolder;
using quillan::testing::writeFile;

// The whole host file system, as the program mounts it: the root (and the font folder) elsewhere,
// each drive at /<letter> on Windows. `enginePath` names a host file in it.
EngineOptions rootOptions() {
  EngineOptions options;
#ifdef _WIN32
  // Only letters whose root exists become mounts, each at its lowercase letter: a "C:\\" drive
  // shows up as "/c".
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    std::error_code ec;
    if (std::filesystem::is_directory(root, ec)) {
      options.mounts.push_back(Mount{"/" + std::string(1, static_cast<char>(letter - 'A' + 'a')), root});
    }
  }
#else
  // The fonts mount repeats a folder that "/" already covers; longest-prefix lookup serves font
  // paths through their own mount.
  options.mounts = {Mount{"/", "/"}, Mount{"/usr/share/fonts", "/usr/share/fonts"}};
  // Denied folders make device and kernel files unreachable, as OpenErrorsCarryPdfiumCodes checks
  // with /dev/zero and /proc/self/maps.
  options.deniedHostPaths = {"/proc", "/sys", "/dev"};
#endif
  return options;
}

// Turns a host path into the engine path rootOptions mounts it at. On Windows "C:\\tmp\\a.pdf"
// becomes "/c/tmp/a.pdf". Elsewhere "/" is mounted at "/", so the host path is already the engine
// path.
std::string enginePath(const std::filesystem::path& hostPath) {
#ifdef _WIN32
  std::string path = hostPath.string();
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.size() >= 2 && path[1] == ':') {
    path = "/" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])))) + path.substr(2);
  }
  return path;
#else
  return hostPath.string();
#endif
}

struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

Pixel pixelAt(const RenderedPage& page, int x, int y) {
  // Each pixel takes four bytes and rows lie stride bytes apart. Stride may exceed width * 4, so
  // rows are never located by width alone.
  const std::uint8_t* p = page.pixels() + static_cast<std::size_t>(y) * page.stride() + static_cast<std::size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Pixels in a rectangle that are clearly darker than white.
int darkPixels(const RenderedPage& page, int x0, int y0, int x1, int y1) {
  int dark = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const Pixel p = pixelAt(page, x, y);
      if (p.r + p.g + p.b < 3 * 160) ++dark;
    }
  }
  return dark;
}

// Returns the EngineError message so an expectation can compare it as text. Any other exception
// passes through, and a call that throws nothing yields "(no error)", which fails any comparison
// with a real message.
std::string engineError(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "(no error)";
}

class PdfEngineTest : public ::testing::Test {
 protected:
  TempFolder tmp;
};

// At 144 dpi a point is two pixels and partial pixels round up. For example, 595.3 x 841.9 points
// gives 1190.6 x 1683.8, rendered as 1191 x 1684, and 50.01 gives 100.02, rendered as 101.
TEST_F(PdfEngineTest, RasterIsTwicePointsRoundedUp) {
  struct Case {
    double width, height;
    int pixelsWide, pixelsHigh;
  };
  const Case cases[] = {
      {612, 792, 1224, 1584},      // US Letter
      {595.3, 841.9, 1191, 1684},  // A4 as PDF writers round it
      {100.2, 50.01, 201, 101},
      {1, 1, 2, 2},
  };
  std::vector<FixturePage> pages;
  for (const Case& c : cases) pages.push_back(quillan::testing::textPage(c.width, c.height, "Size"));
  const auto path = writeFile(tmp / "sizes.pdf", buildPdf(pages));

  PdfEngine engine(rootOptions());
  const auto doc = engine.openDocument(enginePath(path));
  ASSERT_EQ(engine.pageCount(doc), static_cast<int>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const RenderedPage page = engine.renderPage(doc, static_cast<int>(i), 144);
    EXPECT_EQ(page.width(), cases[i].pixelsWide) << i;
    EXPECT_EQ(page.height(), cases[i].pixelsHigh) << i;
    // Rows may be padded, never short.
    EXPECT_GE(page.stride(), page.width() * 4);
  }
  engine.closeDocument(doc);
}

// The text page is filled white beneath its content, as its bottom-right pixel shows; the
// transparent page's unpainted half keeps the buffer's all-zero fill.
TEST_F(PdfEngineTest, OpaquePagesAreWhiteAndTransparentPagesLeaveZeros) {
  const auto path = writeFile(tmp / "bg.pdf", buildPdf({quillan::testing::textPage(200, 100, "Hello"),
                                                        quillan::testing::transparentPage(200, 100)}));
  PdfEngine engine(rootOptions());
  const auto doc = engine.openDocument(enginePath(path));
  {
    const RenderedPage page = engine.renderPage(doc, 0, 144);
    EXPECT_EQ(pixelAt(page, page.width() - 1, page.height() - 1), (Pixel{255, 255, 255, 255}));
    EXPECT_GT(darkPixels(page, 0, 0, page.width(), page.height() / 2), 100);  // the text, black
  }
  {
    const RenderedPage page = engine.renderPage(doc, 1, 144);
    // Red on the left (R first: the byte order is reversed to RGBA); on the right the all-zero
    // fill is left as it was.
    EXPECT_EQ(pixelAt(page, 10, 10), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(pixelAt(page, page.width() - 10, 10), (Pixel{0, 0, 0, 0}));
  }
  engine.closeDocument(doc);
}

TEST_F(PdfEngineTest, OpenErrorsCarryPdfiumCodes) {
  const auto garbage = writeFile(tmp / "garbage.pdf", "this is not a PDF at all, just text\n");
  const auto empty = writeFile(tmp / "empty.pdf", "");
  PdfEngine engine(rootOptions());
  // Errors read "code: text". An empty file counts as a bad format, not as unreadable, while a
  // missing file and a folder both give code 2.
  EXPECT_EQ(engineError([&] { engine.openDocument(enginePath(garbage)); }), "3: incorrect format");
  EXPECT_EQ(engineError([&] { engine.openDocument(enginePath(empty)); }), "3: incorrect format");
  EXPECT_EQ(engineError([&] { engine.openDocument(enginePath((tmp / "missing.pdf"))); }), "2: unable to read file");
  EXPECT_EQ(engineError([&] { engine.openDocument(enginePath(tmp.path())); }), "2: unable to read file");
  EXPECT_EQ(engineError([&] { engine.openDocument(enginePath((quillan::testing::fixtureFolder() / "encrypted.pdf"))); }),
            "4: invalid password");
#ifndef _WIN32
  // Devices and kernel files are not for the engine.
  EXPECT_EQ(engineError([&] { engine.openDocument("/dev/zero"); }), "2: unable to read file");
  EXPECT_EQ(engineError([&] { engine.openDocument("/proc/self/maps"); }), "2: unable to read file");
#endif
  // None of these open failures stops the engine.
  EXPECT_TRUE(engine.healthy());
}

TEST_F(PdfEngineTest, PagesOutsideTheDocumentAreIncorrect) {
  const auto path = writeFile(tmp / "two.pdf", buildPdf({quillan::testing::textPage(612, 792, "1"),
                                                         quillan::testing::textPage(612, 792, "2")}));
  PdfEngine engine(rootOptions());
  const auto doc = engine.openDocument(enginePath(path));
  // -1, one past the last page and far beyond all pages each give code 6; the last valid index, 1,
  // still renders.
  for (int index : {-1, 2, 1000}) {
    EXPECT_EQ(engineError([&] { engine.renderPage(doc, index, 144); }), "6: incorrect page") << index;
  }
  EXPECT_NO_THROW(engine.renderPage(doc, 1, 144));
  engine.closeDocument(doc);
}

// The page's text uses fonts the PDF leaves out, so ink appears in the top quarter only when the
// system font folder is mounted: none without it, over 2000 dark pixels with it.
TEST_F(PdfEngineTest, TextInFontsThePdfDoesNotEmbedNeedsTheFontFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "the CJK fonts this needs are the Linux host's";
#endif
  const auto path = writeFile(tmp / "cjk.pdf", buildPdf({quillan::testing::cjkPage()}));
  auto inkWith = [&](const std::vector<Mount>& mounts) {
    // Fresh options carry only the mounts given and no denied folders.
    EngineOptions options;
    options.mounts = mounts;
    PdfEngine engine(options);
    const auto doc = engine.openDocument("/docs/cjk.pdf");
    const RenderedPage page = engine.renderPage(doc, 0, 144);
    return darkPixels(page, 0, 0, page.width(), page.height() / 4);
  };
  const Mount docs{"/docs", tmp.path().string()};
  EXPECT_EQ(inkWith({docs}), 0) << "without system fonts CJK text renders blank";
  EXPECT_GT(inkWith({docs, Mount{"/usr/share/fonts", "/usr/share/fonts"}}), 2000);
}

// The only mount is the "in" folder at "/c". The outside file is unreachable by climbing with
// "..", by a link inside the mount, or by its own host path, and each attempt gives the same read
// error as a missing file.
TEST_F(PdfEngineTest, TheEngineSeesOnlyItsMounts) {
  const auto inside = writeFile(tmp / "in" / "doc.pdf", buildPdf({quillan::testing::textPage(612, 792, "in")}));
  const auto outside = writeFile(tmp / "out" / "doc.pdf", buildPdf({quillan::testing::textPage(612, 792, "out")}));
#ifndef _WIN32
  std::filesystem::create_symlink(outside, tmp / "in" / "link.pdf");
#endif
  EngineOptions options;
  options.mounts = {Mount{"/c", (tmp / "in").string()}};
  PdfEngine engine(options);
  const auto doc = engine.openDocument("/c/doc.pdf");
  engine.closeDocument(doc);
  EXPECT_EQ(engineError([&] { engine.openDocument("/c/../out/doc.pdf"); }), "2: unable to read file");
#ifndef _WIN32
  EXPECT_EQ(engineError([&] { engine.openDocument("/c/link.pdf"); }), "2: unable to read file");
#endif
  EXPECT_EQ(engineError([&] { engine.openDocument(enginePath(outside)); }), "2: unable to read file");
}

// As the PDF service runs it: the fonts mounted, the document given from host memory. Nothing
// else of the host is reachable, whatever path the engine is asked for.
TEST_F(PdfEngineTest, AnEngineGivenADocumentSeesOnlyItAndTheFonts) {
  const auto other = writeFile(tmp / "other.pdf", buildPdf({quillan::testing::textPage(612, 792, "other")}));
  auto file = std::make_shared<host::MemoryFile>();
  file->bytes = std::make_shared<const std::string>(buildPdf({quillan::testing::cjkPage(), quillan::testing::textPage(612, 792, "2")}));
  EngineOptions options;
#ifndef _WIN32
  options.mounts = {Mount{"/usr/share/fonts", "/usr/share/fonts"}};
#endif
  PdfEngine engine(options);
  // The memory document is reachable at kDocumentEnginePath, which is opened again below.
  const auto doc = engine.openMemoryDocument(file);
  EXPECT_EQ(engine.pageCount(doc), 2);
  {
    const RenderedPage page = engine.renderPage(doc, 0, 144);
#ifndef _WIN32
    EXPECT_GT(darkPixels(page, 0, 0, page.width(), page.height() / 4), 2000) << "the fonts are reachable";
#endif
  }
  // Another file, by its host path, by a path that climbs out of the document's folder, or a
  // system file: none of them is there for the engine.
  EXPECT_EQ(engineError([&] { engine.openDocument(enginePath(other)); }), "2: unable to read file");
  // Normalization drops "/doc/..", leaving the other file's host path, which no mount covers.
  EXPECT_EQ(engineError([&] { engine.openDocument("/doc/../" + enginePath(other)); }), "2: unable to read file");
  // Only the given document lies under "/doc", so a neighbour by name is not there.
  EXPECT_EQ(engineError([&] { engine.openDocument("/doc/other.pdf"); }), "2: unable to read file");
#ifndef _WIN32
  EXPECT_EQ(engineError([&] { engine.openDocument("/etc/passwd"); }), "2: unable to read file");
  EXPECT_EQ(engineError([&] { engine.openDocument("/proc/self/environ"); }), "2: unable to read file");
#endif
  // The document itself opens again through the same path.
  const auto again = engine.openDocument(kDocumentEnginePath);
  EXPECT_EQ(engine.pageCount(again), 2);
  engine.closeDocument(again);
  engine.closeDocument(doc);
  EXPECT_TRUE(engine.healthy());
}

TEST_F(PdfEngineTest, MemoryLimitStopsOversizedPagesCleanly) {
  const auto path = writeFile(tmp / "big.pdf", buildPdf({quillan::testing::textPage(14400, 14400, "Huge")}));
  EngineOptions options = rootOptions();
  // 256 MiB, that is 268,435,456 bytes.
  options.memoryLimitBytes = 256ull << 20;
  PdfEngine engine(options);
  const auto doc = engine.openDocument(enginePath(path));
  // 14400 points at 144 dpi is 28800 pixels a side; at four bytes each that is 3,317,760,000
  // bytes, far over the limit. The render fails with the size in the message, and the engine stays
  // healthy.
  EXPECT_EQ(engineError([&] { engine.renderPage(doc, 0, 144); }), "page is too large to render (28800 x 28800 pixels)");
  EXPECT_TRUE(engine.healthy());
  engine.closeDocument(doc);
}

TEST_F(PdfEngineTest, ACallPastItsTimeLimitStopsOnlyThatEngine) {
  const auto path = writeFile(tmp / "noise.pdf",
                              buildPdf({quillan::testing::noisePage(1440, 1440, 2400, 2400, 120, 7)}));
  PdfEngine slow(rootOptions());
  const auto doc = slow.openDocument(enginePath(path));
  // Set after the open, so only the render runs under the 5 ms limit.
  slow.setCallTimeout(5ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(engineError([&] { slow.renderPage(doc, 0, 144); }), "PDF engine stopped: time limit exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Passing the limit stops the engine for good: it is no longer healthy, and every later call,
  // even pageCount, fails with the same message.
  EXPECT_FALSE(slow.healthy());
  EXPECT_EQ(engineError([&] { slow.pageCount(doc); }), "PDF engine stopped: time limit exceeded");

  // A separate engine opens and reads the same file, unaffected by the first one's stop.
  PdfEngine other(rootOptions());
  const auto doc2 = other.openDocument(enginePath(path));
  EXPECT_EQ(other.pageCount(doc2), 1);
}

TEST_F(PdfEngineTest, EnginesComeAndGoWithoutLeaking) {
  // liveCount returns to its earlier value once all 20 engines are destroyed.
  const int before = PdfEngine::liveCount();
  for (int i = 0; i < 20; ++i) {
    PdfEngine engine(rootOptions());
    EXPECT_TRUE(engine.healthy());
  }
  EXPECT_EQ(PdfEngine::liveCount(), before);
}

// ---- the pool ------------------------------------------------------------------------------------

TEST(EnginePool, OneEngineIsStartedWithThePool) {
  int started = 0;
  // The factory runs once at construction, so one engine sits idle before any borrow.
  EnginePool pool([&] {
    ++started;
    return std::make_unique<PdfEngine>(rootOptions());
  });
  EXPECT_EQ(started, 1);
  EXPECT_EQ(pool.total(), 1);
  EXPECT_EQ(pool.idle(), 1);

  // Borrowing the idle engine starts none.
  auto engine = pool.borrow(1s);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(pool.idle(), 0);
  pool.discard(std::move(engine));
  // Nobody waits: the next engine is started by the next borrow.
  EXPECT_EQ(pool.total(), 0);
  auto again = pool.borrow(1s);
  EXPECT_EQ(started, 2);
  pool.discard(std::move(again));
}

TEST(EnginePool, BorrowWaitsForADiscardOrTimesOut) {
  EnginePool pool([] { return std::make_unique<PdfEngine>(rootOptions()); });
  // With no limit given, the pool holds one engine, so while first is out another borrow waits and
  // then throws PoolTimeout.
  auto first = pool.borrow(1s);

  const auto started = std::chrono::steady_clock::now();
  try {
    pool.borrow(200ms);
    FAIL() << "borrow should time out";
  } catch (const PoolTimeout& e) {
    EXPECT_STREQ(e.what(), "Timeout waiting for idle object");
  }
  // 190 ms leaves slack for timer granularity; the wait must not end much earlier than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);

  std::unique_ptr<PdfEngine> second;
  std::thread waiter([&] { second = pool.borrow(10s); });
  // Gives the waiter time to block inside borrow, so the discard meets a waiting borrower.
  std::this_thread::sleep_for(100ms);
  pool.discard(std::move(first));  // starts a fresh engine for the waiter before returning
  waiter.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->healthy());
  // The waiter's fresh engine replaces the discarded one, so the count stays at one.
  EXPECT_EQ(pool.total(), 1);
  pool.discard(std::move(second));
}

TEST(EnginePool, GrowsToItsLimitOnlyAsEnginesAreAskedFor) {
  std::atomic<int> started{0};
  EnginePool pool(
      [&] {
        ++started;
        return std::make_unique<PdfEngine>(rootOptions());
      },
      4);
  // The second argument lets the pool grow to 4 engines, yet only one is started up front.
  EXPECT_EQ(started.load(), 1);
  std::vector<std::unique_ptr<PdfEngine>> out;
  // The first borrow takes the engine started with the pool; each further one starts a new engine,
  // so started and total both track i.
  for (int i = 1; i <= 4; ++i) {
    out.push_back(pool.borrow(1s));
    EXPECT_EQ(started.load(), i);
    EXPECT_EQ(pool.total(), i);
  }
  // A fifth waits for one of the four, and gets a fresh engine started for it.
  EXPECT_THROW(pool.borrow(100ms), PoolTimeout);
  std::unique_ptr<PdfEngine> fifth;
  std::thread waiter([&] { fifth = pool.borrow(10s); });
  std::this_thread::sleep_for(100ms);
  // Discarding out[1] frees room, and a fresh engine, the fifth started, goes to the waiter.
  pool.discard(std::move(out[1]));
  waiter.join();
  ASSERT_TRUE(fifth);
  EXPECT_EQ(started.load(), 5);
  EXPECT_EQ(pool.total(), 4);
  // Given back with nobody waiting, engines are gone, not kept idle.
  pool.discard(std::move(fifth));
  for (auto& engine : out) pool.discard(std::move(engine));
  EXPECT_EQ(pool.total(), 0);
  EXPECT_EQ(pool.idle(), 0);
}

TEST(EnginePool, AFailingFactoryDoesNotUseUpTheInstance) {
  // The factory throws on its second call. The first call runs at construction. After that engine
  // is borrowed and discarded, the next borrow calls the factory and receives its exception,
  // leaving total at 0 so a later borrow can still start an engine.
  int calls = 0;
  auto factory = [&]() -> std::unique_ptr<PdfEngine> {
    if (++calls == 2) throw EngineError("no engine today");
    return std::make_unique<PdfEngine>(rootOptions());
  };
  EnginePool pool(factory);
  pool.discard(pool.borrow(1s));
  EXPECT_THROW(pool.borrow(1s), EngineError);
  EXPECT_EQ(pool.total(), 0);
  auto engine = pool.borrow(1s);
  EXPECT_TRUE(engine);
  pool.discard(std::move(engine));
}

}  // namespace
}  // namespace quillan::pdf
