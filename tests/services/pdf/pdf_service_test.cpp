// PDFService as the page uses it: results, error texts, up to four open documents and the waiting
// for a fifth, renders one at a time, the handle form of a rendered page.
#include "services/pdf/pdf_service.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/text.h"
#include "common/uuid.h"
#include "jpeg_info.h"
#include "test_helpers.h"
#include "pdf_engine.h"
#include "pdf_fixtures.h"
#include "stalling_fs.h"
#include "services/image/byte_store.h"

namespace quillan {

// The test-only view of a render's start and end.
struct PDFServiceTestSeam {
  // Installs the test's callable as the service's render seam; the tests below pass one that
  // receives true as a render begins and false as it ends, and that can block inside the begin
  // call to keep a render going.
  static void set(PDFService& service, std::function<void(bool)> seam) { service.renderSeam_ = std::move(seam); }
};

namespace {

using namespace std::chrono_literals;
using quillan::testing::buildPdf;
using quillan::testing::errorOf;
using quillan::testing::readJpegInfo;
using quillan::testing::JpegInfo;
using quillan::testing::lumaQ0ForQuality;
using quillan::testing::FixturePage;
using quillan::testing::TempFolder;
using quillan::testing::textPage;
using quillan::testing::writeFile;

// Each test gets its own temporary folder and a started service whose borrow limit is two seconds,
// the time an open waits for a free engine before it fails.
class PdfServiceTest : public ::testing::Test {
 protected:
  // The service must be started before any open; OpenBeforeStartFailsCleanly shows what an open
  // does without it.
  void SetUp() override { service.start(); }
  // Builds a PDF from the given pages, writes it into the test's folder and returns its path as
  // text.
  std::string pdf(const std::string& name, const std::vector<FixturePage>& pages) {
    return writeFile(tmp / name, buildPdf(pages)).string();
  }
  // Returns the page's JPEG bytes from the Base64 route. If decoding fails it records a failure
  // and returns an empty string, so later comparisons fail instead of dereferencing an empty
  // optional.
  std::string decodedPage(const std::string& id, std::int64_t index) {
    const std::string text = service.renderPage(id, index);
    // No CR, LF, colon or comma means the text is a single line of bare Base64, with no data-URL
    // prefix and no line wrapping.
    EXPECT_EQ(text.find_first_of("\r\n:,"), std::string::npos) << "one line of plain Base64";
    auto bytes = base64Decode(text);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::string());
  }

  // Declared before the service, so on teardown the service is destroyed first and the folder
  // outlives it.
  TempFolder tmp;
  // Two seconds is long enough that a waiting open in these tests gets its engine well before the
  // limit runs out.
  PDFService service{2s};
};

// One document through its whole life: open, render both pages, close, and the errors that follow
// the close.
TEST_F(PdfServiceTest, OpenRenderClose) {
  const std::string path = pdf("doc.pdf", {textPage(612, 792, "Letter"), textPage(595.3, 841.9, "A4")});
  const PDFOpenResult opened = service.openPDF(path);
  EXPECT_EQ(opened.pageCount, 2);
  // ASSERT rather than EXPECT, because the check at index 14 below would read past the end of a
  // shorter id.
  ASSERT_EQ(opened.documentId.size(), 36u);
  EXPECT_TRUE(isUuidText(opened.documentId));
  EXPECT_EQ(opened.documentId, asciiLower(opened.documentId));
  // Index 14 holds the version digit of a UUID in text form; '4' marks a random version-4 id, and
  // the check above requires it in lower case.
  EXPECT_EQ(opened.documentId[14], '4');

  const JpegInfo letter = readJpegInfo(decodedPage(opened.documentId, 0));
  ASSERT_TRUE(letter.valid);
  EXPECT_TRUE(letter.baseline);
  // Pages render at two pixels per point: 612 x 792 points gives 1224 x 1584 pixels.
  EXPECT_EQ(letter.width, 1224);
  EXPECT_EQ(letter.height, 1584);
  // The first luma quantizer matches the table for quality 85, the quality used when the JPEG is
  // small enough.
  EXPECT_EQ(letter.lumaQ0, lumaQ0ForQuality(85));

  const JpegInfo a4 = readJpegInfo(decodedPage(opened.documentId, 1));
  // Fractional sizes round: 595.3 x 2 = 1190.6 becomes 1191, and 841.9 x 2 = 1683.8 becomes 1684.
  EXPECT_EQ(a4.width, 1191);
  EXPECT_EQ(a4.height, 1684);

  service.closePDF(opened.documentId);
  // The error text quotes the id it could not find.
  EXPECT_EQ(errorOf([&] { service.renderPage(opened.documentId, 0); }),
            "document \"" + opened.documentId + "\" not found");
  // Closing again, or closing something never opened, does nothing and does not fail.
  service.closePDF(opened.documentId);
  service.closePDF("not-a-document");
  // After the close, the same path opens again with a new id.
  EXPECT_EQ(service.openPDF(path).pageCount, 2);
}

// Each failing open gives a fixed error text: the engine's numbered reason for engine failures,
// and the host's own reason for files it refuses or cannot read.
TEST_F(PdfServiceTest, OpenErrors) {
  // The file starts with the PDF header but has no body, so the engine rejects it with format
  // error 3, not with a read error.
  const std::string garbage = writeFile(tmp / "garbage.pdf", "%PDF- this is not really a PDF").string();
  struct Case {
    std::string path;
    std::string error;
  };
  // The path with an embedded NUL is checked before any system call, which would otherwise see
  // only the text before the NUL.
  const Case cases[] = {
      {(quillan::testing::fixtureFolder() / "encrypted.pdf").string(), "failed to open PDF: 4: invalid password"},
      {garbage, "failed to open PDF: 3: incorrect format"},
      // The host reads the file itself, so a file it cannot read fails with the system's reason.
      {(tmp / "missing.pdf").string(), "failed to open PDF: open " + (tmp / "missing.pdf").string() + ": No such file or directory"},
      {tmp.path().string(), "failed to open PDF: refusing to open \"" + tmp.path().string() + "\": it is a folder"},
      {garbage + std::string(1, '\0') + "x", "failed to open PDF: open: the path holds a NUL character"},
  };
  // The path is streamed into each failure message so the failing case can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { service.openPDF(c.path); }), c.error) << c.path;
    // A failed open gives its engine back: nothing stays out of the pool.
    EXPECT_EQ(service.engineCount(), 0) << c.path;
  }
  // After every kind of failure, the service still opens a good file.
  EXPECT_EQ(service.openPDF(pdf("ok.pdf", {textPage(612, 792, "ok")})).pageCount, 1);
}

// Bad page indexes and unknown ids throw, but the open document stays usable.
TEST_F(PdfServiceTest, RenderErrorsLeaveTheDocumentOpen) {
  const PDFOpenResult opened = service.openPDF(pdf("three.pdf", {textPage(612, 792, "1"), textPage(612, 792, "2"),
                                                                 textPage(612, 792, "3")}));
  EXPECT_EQ(errorOf([&] { service.renderPage(opened.documentId, -1); }), "failed to render page -1: 6: incorrect page");
  EXPECT_EQ(errorOf([&] { service.renderPage(opened.documentId, 3); }), "failed to render page 3: 6: incorrect page");
  // 1ll << 40 = 1099511627776 appears exactly in the message, so the index is carried as a 64-bit
  // value and is not truncated before the range check.
  EXPECT_EQ(errorOf([&] { service.renderPage(opened.documentId, 1ll << 40); }),
            "failed to render page 1099511627776: 6: incorrect page");
  EXPECT_EQ(errorOf([&] { service.renderPage("unknown", 0); }), "document \"unknown\" not found");
  // Ids compare exactly: the upper-case form of the id is another id.
  std::string upper = opened.documentId;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(errorOf([&] { service.renderPage(upper, 0); }), "document \"" + upper + "\" not found");
  // The id in the message is escaped: the quote becomes \" and the newline becomes \n, so the
  // error stays on one line.
  EXPECT_EQ(errorOf([&] { service.renderPage("quote\"and\nnewline", 0); }),
            "document \"quote\\\"and\\nnewline\" not found");
  // The last valid page, index 2, still renders after all the errors above.
  EXPECT_TRUE(readJpegInfo(decodedPage(opened.documentId, 2)).valid);
  service.closePDF(opened.documentId);
}

// When the JPEG is over kMaxPageJpegBytes, the encoder lowers the quality until the result fits;
// for this page the quality it ends at is 70.
TEST_F(PdfServiceTest, LargeJpegsStepDownTheQualityLadder) {
  // Noise compresses badly: this 2000 x 2800 pixel page is about 4.2 MB at quality 85 and 3.1 MB
  // at 70.
  const PDFOpenResult opened =
      service.openPDF(pdf("noise.pdf", {quillan::testing::noisePage(1000, 1400, 2000, 2800, 127, 11)}));
  // renderPageJpeg returns the raw JPEG bytes together with the quality that was finally used.
  const EncodedPage page = service.renderPageJpeg(opened.documentId, 0);
  EXPECT_EQ(page.quality, 70);
  EXPECT_LE(page.jpeg.size(), kMaxPageJpegBytes);
  const std::string decoded = decodedPage(opened.documentId, 0);
  // The Base64 route takes the same quality steps, so it decodes to the same number of bytes.
  EXPECT_EQ(decoded.size(), page.jpeg.size());
  // The quantizer table confirms the stored file really was encoded at quality 70.
  EXPECT_EQ(readJpegInfo(decoded).lumaQ0, lumaQ0ForQuality(70));
  service.closePDF(opened.documentId);
}

// Four documents on four engines: each renders exactly as it does alone, in whatever order the
// pages are asked for and from however many threads.
TEST_F(PdfServiceTest, FourDocumentsRenderAsTheyDoAlone) {
  // The four files cover plain text, a transparent page, an embedded noise image, CJK text, and
  // both portrait and landscape sizes.
  const std::vector<std::string> paths = {
      pdf("letter.pdf", {textPage(612, 792, "Letter one"), textPage(612, 792, "Letter two")}),
      pdf("a4.pdf", {textPage(595.3, 841.9, "A4 page"), quillan::testing::transparentPage(300, 300)}),
      pdf("noise.pdf", {quillan::testing::noisePage(400, 300, 200, 150, 90, 3), textPage(200, 200, "small")}),
      pdf("cjk.pdf", {quillan::testing::cjkPage(), textPage(842, 595, "landscape")}),
  };
  // Reference renders made with only one document open at a time, so nothing else can affect them.
  std::vector<std::vector<std::string>> alone;
  for (const std::string& path : paths) {
    const PDFOpenResult doc = service.openPDF(path);
    alone.push_back({decodedPage(doc.documentId, 0), decodedPage(doc.documentId, 1)});
    service.closePDF(doc.documentId);
  }

  // Now all four are open together, each holding its own engine.
  std::vector<PDFOpenResult> docs;
  for (const std::string& path : paths) docs.push_back(service.openPDF(path));
  EXPECT_EQ(service.openCount(), 4);
  EXPECT_EQ(service.engineCount(), 4);
  // Interleaved from one thread: page 1 of every document, then page 0 of every one, backwards.
  for (int d = 0; d < 4; ++d) EXPECT_EQ(decodedPage(docs[d].documentId, 1), alone[d][1]) << d;
  for (int d = 3; d >= 0; --d) EXPECT_EQ(decodedPage(docs[d].documentId, 0), alone[d][0]) << d;
  // And from four threads at once, each through one document, several rounds.
  std::vector<std::future<int>> workers;
  for (int d = 0; d < 4; ++d) {
    // d is captured by value because the loop variable changes; docs and alone are captured by
    // reference and outlive the workers, since every future is waited on below.
    workers.push_back(std::async(std::launch::async, [&, d] {
      int same = 0;
      for (int round = 0; round < 3; ++round) {
        // (round + d) % 2 staggers the pages: document 0 asks for 0, 1, 0 and document 1 asks for
        // 1, 0, 1, so at any moment the threads want different pages.
        const int index = (round + d) % 2;
        const auto bytes = base64Decode(service.renderPage(docs[d].documentId, index));
        // Matches are counted inside the thread and checked on the main thread, where the failure
        // can be reported against d.
        if (bytes && *bytes == alone[d][index]) ++same;
      }
      return same;
    }));
  }
  // 3 means all three rounds matched the render made alone.
  for (int d = 0; d < 4; ++d) EXPECT_EQ(workers[d].get(), 3) << d;
  for (const PDFOpenResult& doc : docs) service.closePDF(doc.documentId);
  EXPECT_EQ(service.openCount(), 0);
}

// With every slot taken, a further open blocks until a document closes, and then succeeds instead
// of failing.
TEST_F(PdfServiceTest, OpenPastTheLimitWaitsForOneToClose) {
  const std::string path = pdf("a.pdf", {textPage(612, 792, "a")});
  constexpr int kLimit = PDFService::kMaxOpenDocuments;
  std::vector<PDFOpenResult> open;
  for (int i = 0; i < kLimit; ++i) open.push_back(service.openPDF(path));
  // The extra open runs on another thread because it blocks.
  auto extra = std::async(std::launch::async, [&] { return service.openPDF(path); });
  // It is still waiting after 300 ms, well inside the two-second borrow limit.
  EXPECT_EQ(extra.wait_for(300ms), std::future_status::timeout);
  // Closing one document frees an engine, and the waiting open takes it.
  service.closePDF(open[2].documentId);
  const PDFOpenResult opened = extra.get();
  // The new id differs from every earlier id, including the one just closed.
  for (const PDFOpenResult& doc : open) EXPECT_NE(opened.documentId, doc.documentId);
  EXPECT_EQ(opened.pageCount, 1);
  EXPECT_EQ(service.openCount(), kLimit);
  EXPECT_EQ(service.engineCount(), kLimit);
  // The documents that stayed open were not disturbed by the close or the new open.
  for (int i = 0; i < kLimit; ++i)
    if (i != 2) EXPECT_TRUE(readJpegInfo(decodedPage(open[i].documentId, 0)).valid) << i;
  EXPECT_TRUE(readJpegInfo(decodedPage(opened.documentId, 0)).valid);
  for (int i = 0; i < kLimit; ++i)
    if (i != 2) service.closePDF(open[i].documentId);
  service.closePDF(opened.documentId);
  // With every document closed, no engine is counted any more.
  EXPECT_EQ(service.engineCount(), 0);
}

// closePDF silently ignores ids it does not hold, and never closes a different document by
// mistake.
TEST_F(PdfServiceTest, ClosingUnknownOrClosedIdsDisturbsNothing) {
  const std::string path = pdf("a.pdf", {textPage(612, 792, "a")});
  const PDFOpenResult kept = service.openPDF(path);
  const PDFOpenResult closed = service.openPDF(path);
  service.closePDF(closed.documentId);
  std::string upper = kept.documentId;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The ids tried are: an id already closed, an empty string, junk, the upper-case form of a live
  // id, a live id with a trailing space, and a fresh UUID that was never issued.
  for (const std::string& id : {closed.documentId, std::string(), std::string("not-a-document"), upper,
                                kept.documentId + " ", newUuidV4()}) {
    service.closePDF(id);
    EXPECT_EQ(service.openCount(), 1) << id;
  }
  // The closed document stays closed after the repeated closes.
  EXPECT_EQ(errorOf([&] { service.renderPage(closed.documentId, 0); }), "document \"" + closed.documentId + "\" not found");
  EXPECT_TRUE(readJpegInfo(decodedPage(kept.documentId, 0)).valid);
  service.closePDF(kept.documentId);
  EXPECT_EQ(service.openCount(), 0);
}

// A close must not wait for the render lock, and a render queued for a document that closed
// meanwhile fails with "not found" instead of using the discarded engine.
TEST_F(PdfServiceTest, ClosingADocumentWhileItsRenderWaitsEndsThatRenderCleanly) {
  const std::string path = pdf("a.pdf", {textPage(612, 792, "a")});
  const PDFOpenResult busy = service.openPDF(path);
  const PDFOpenResult other = service.openPDF(path);
  // Hold the render lock with a slow render of `busy`, queue a render of `other` behind it, close
  // `other` meanwhile: the queued render reports the document gone, the close does not wait for
  // `busy`, and `busy` renders normally.
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Only the first begin blocks; any later begin passes straight through.
  bool first = true;
  PDFServiceTestSeam::set(service, [&](bool begins) {
    if (begins && first) {
      first = false;
      started.set_value();
      // Blocking here keeps busy's render running, so the render lock stays held until release.
      released.wait();
    }
  });
  auto slow = std::async(std::launch::async, [&] { return service.renderPage(busy.documentId, 0); });
  // This wait ensures busy's render is already inside the seam before the queued render is
  // started.
  started.get_future().wait();
  auto queued = std::async(std::launch::async, [&] { return errorOf([&] { service.renderPage(other.documentId, 0); }); });
  // The pause gives the queued render time to reach its wait behind busy's render; it is a timing
  // allowance, not a guarantee.
  std::this_thread::sleep_for(100ms);
  auto closing = std::async(std::launch::async, [&] { service.closePDF(other.documentId); });
  // The close finishes while busy's render is still blocked, so the close does not take the render
  // lock.
  EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
  release.set_value();
  // Once the lock is free, the queued render finds that its document has gone.
  EXPECT_EQ(queued.get(), "document \"" + other.documentId + "\" not found");
  // busy's render, released, returns its page normally.
  EXPECT_FALSE(slow.get().empty());
  service.closePDF(busy.documentId);
}

// Renders of different documents never run at the same time: the seam sees each render begin and
// end, and lingers inside so that any overlap would show.
TEST_F(PdfServiceTest, RendersNeverOverlap) {
  const std::string path = pdf("two.pdf", {textPage(612, 792, "one"), textPage(300, 300, "two")});
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> renders{0};
  PDFServiceTestSeam::set(service, [&](bool begins) {
    if (begins) {
      const int now = ++inside;
      int seen = most.load();
      // Raises most to now only if now is larger. compare_exchange_weak reloads seen when it
      // fails, so the loop ends once most is at least now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      ++renders;
      // Staying inside for 5 ms widens the window, so any overlap would push inside above 1.
      std::this_thread::sleep_for(5ms);
    } else {
      --inside;
    }
  });
  std::vector<PDFOpenResult> docs;
  // The same file is opened four times; each open is a separate document with its own id.
  for (int i = 0; i < 4; ++i) docs.push_back(service.openPDF(path));
  std::vector<std::future<void>> workers;
  for (int d = 0; d < 4; ++d) {
    workers.push_back(std::async(std::launch::async, [&, d] {
      for (int i = 0; i < 6; ++i) {
        // Iterations 2 and 5 use the handle route and release the stored bytes at once; the other
        // four use Base64. Both routes pass through the seam.
        if (i % 3 == 2) {
          sharedByteStore().release(service.renderPageHandle(docs[d].documentId, i % 2).handle);
        } else {
          service.renderPage(docs[d].documentId, i % 2);
        }
      }
    }));
  }
  for (auto& w : workers) w.get();
  // 4 threads x 6 renders = 24 begins.
  EXPECT_EQ(renders.load(), 24);
  // A highest count of 1 means no two renders were ever inside at the same time.
  EXPECT_EQ(most.load(), 1);
  for (const PDFOpenResult& doc : docs) service.closePDF(doc.documentId);
}

// The handle route stores the same JPEG bytes the Base64 route returns and hands back a handle for
// them plus their size.
TEST_F(PdfServiceTest, RenderPageHandleKeepsTheSameJpegInTheStore) {
  ByteStore& store = sharedByteStore();
  const PDFOpenResult doc = service.openPDF(pdf("doc.pdf", {textPage(612, 792, "Letter"), textPage(595.3, 841.9, "A4")}));
  // The store is shared across tests, so the check compares against its level before this test
  // rather than against zero.
  const std::size_t heldBefore = store.heldBytes();
  for (int index : {0, 1}) {
    const PageHandle page = service.renderPageHandle(doc.documentId, index);
    // rfind(prefix, 0) == 0 checks that the handle starts with "h-".
    EXPECT_EQ(page.handle.rfind("h-", 0), 0u);
    const std::shared_ptr<const std::string> bytes = store.get(page.handle);
    EXPECT_EQ(bytes->size(), page.size);
    EXPECT_EQ(*bytes, decodedPage(doc.documentId, index)) << index;
    // release returns true for a handle that is held; after it, the bytes are no longer kept.
    EXPECT_TRUE(store.release(page.handle));
  }
  // Errors are RenderPage's, and a failed render keeps nothing.
  EXPECT_EQ(errorOf([&] { service.renderPageHandle(doc.documentId, 2); }), "failed to render page 2: 6: incorrect page");
  EXPECT_EQ(errorOf([&] { service.renderPageHandle(doc.documentId, -1); }), "failed to render page -1: 6: incorrect page");
  EXPECT_EQ(errorOf([&] { service.renderPageHandle("unknown", 0); }), "document \"unknown\" not found");
  // The failed calls above stored nothing, and the released pages were dropped, so held bytes are
  // back at their starting level.
  EXPECT_EQ(store.heldBytes(), heldBefore);
  service.closePDF(doc.documentId);
  // After the close, the handle route reports the document as not found, as the Base64 route does.
  EXPECT_EQ(errorOf([&] { service.renderPageHandle(doc.documentId, 0); }),
            "document \"" + doc.documentId + "\" not found");
}

// Its own service with a 250 ms borrow limit, so the blocked open fails quickly with the pool's
// timeout text.
TEST(PdfServiceLimits, OpenPastTheLimitFailsAfterTheBorrowLimit) {
  TempFolder tmp;
  const std::string path = writeFile(tmp / "a.pdf", buildPdf({textPage(612, 792, "a")})).string();
  PDFService service(250ms);
  service.start();
  std::vector<PDFOpenResult> open;
  for (int i = 0; i < PDFService::kMaxOpenDocuments; ++i) open.push_back(service.openPDF(path));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { service.openPDF(path); }), "failed to get pdfium instance: Timeout waiting for idle object");
  // 240 rather than 250 ms allows for timer rounding while still showing that the open waited out
  // its limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 240ms);
  // The open documents are untouched.
  for (const PDFOpenResult& doc : open) EXPECT_NO_THROW(service.renderPage(doc.documentId, 0));
  service.closePDF(open[0].documentId);
  // After one close, an open succeeds; its document is closed again within the same statement.
  EXPECT_NO_THROW(service.closePDF(service.openPDF(path).documentId));
  // open[0] is already closed here; closing it again does nothing.
  for (const PDFOpenResult& doc : open) service.closePDF(doc.documentId);
}

TEST(PdfServiceLimits, DefaultBorrowLimitIsThirtySeconds) {
  EXPECT_EQ(PDFService::kDefaultBorrowLimit, 30s);
}

TEST(PdfServiceLimits, OpenBeforeStartFailsCleanly) {
  PDFService service;
  // A service that was never started reports -1 engines, which separates it from a started pool
  // with no engines out.
  EXPECT_EQ(service.engineCount(), -1);
  // Only the prefix of the message is checked; the text after it comes from the pool.
  EXPECT_EQ(errorOf([&] { service.openPDF("/tmp/x.pdf"); }).rfind("failed to get pdfium instance: ", 0), 0u);
}

// ---- the bindings --------------------------------------------------------------------------------

TEST_F(PdfServiceTest, MethodsAreBoundUnderTheirNames) {
  // The methods are bound under the 32-bit FNV-1a hash of their full names, and their arguments
  // arrive as JSON array text.
  MethodRegistry registry;
  registerPDFService(registry, service);
  const std::string path = pdf("bound.pdf", {textPage(612, 792, "x")});

  const Json opened = registry.invoke(fnv1a32("main.PDFService.OpenPDF"), Json::array({path}).dump());
  ASSERT_TRUE(opened.is_object());
  // OpenPDF's result has exactly three keys: documentId, pageCount and fingerprint.
  EXPECT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened.at("pageCount"), 1);
  EXPECT_TRUE(opened.at("fingerprint").is_object());
  const std::string id = opened.at("documentId");

  // RenderPage returns its JPEG as a JSON string in Base64.
  const Json page = registry.invoke(fnv1a32("main.PDFService.RenderPage"), Json::array({id, 0}).dump());
  ASSERT_TRUE(page.is_string());
  EXPECT_TRUE(readJpegInfo(base64Decode(page.get<std::string>()).value_or("")).valid);

  const Json kept = registry.invoke(fnv1a32("main.PDFService.RenderPageHandle"), Json::array({id, 0}).dump());
  ASSERT_TRUE(kept.is_object());
  // RenderPageHandle's result has exactly two keys, handle and size.
  EXPECT_EQ(kept.size(), 2u);
  const std::string handle = kept.at("handle");
  // The stored bytes equal the decoded Base64 page rendered just before.
  EXPECT_EQ(*sharedByteStore().get(handle), base64Decode(page.get<std::string>()).value_or(""));
  EXPECT_EQ(kept.at("size"), sharedByteStore().get(handle)->size());
  EXPECT_TRUE(sharedByteStore().release(handle));

  // ClosePDF returns null, and a second close of the same id also returns null.
  EXPECT_TRUE(registry.invoke(fnv1a32("main.PDFService.ClosePDF"), Json::array({id}).dump()).is_null());
  EXPECT_TRUE(registry.invoke(fnv1a32("main.PDFService.ClosePDF"), Json::array({id}).dump()).is_null());
  // Even an argument that is not a string gives null instead of an error.
  EXPECT_TRUE(registry.invoke(fnv1a32("main.PDFService.ClosePDF"), "[42]").is_null());
  // After the close, both render bindings throw NativeError with the not-found text; reaching
  // ADD_FAILURE means no exception was thrown.
  for (const char* method : {"main.PDFService.RenderPage", "main.PDFService.RenderPageHandle"}) {
    try {
      registry.invoke(fnv1a32(method), Json::array({id, 0}).dump());
      ADD_FAILURE() << method;
    } catch (const NativeError& e) {
      EXPECT_EQ(std::string(e.what()), "document \"" + id + "\" not found") << method;
    }
  }
}

// ---- damaged files -------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> damagedCorpus(const std::string& good) {
  // Named byte strings: cut and bit-flipped copies of a good file, plus small hand-written files,
  // each built to push the parser or renderer into deep nesting, cycles or impossible sizes.
  std::vector<std::pair<std::string, std::string>> corpus;
  corpus.emplace_back("zero-length", "");
  corpus.emplace_back("header only", "%PDF-1.7\n");
  // Five cuts, from one eighth of the file up to all but its final byte.
  for (std::size_t cut : {good.size() / 8, good.size() / 3, good.size() / 2, good.size() - 40, good.size() - 1}) {
    corpus.emplace_back("truncated at " + std::to_string(cut), good.substr(0, cut));
  }
  // A fixed seed, so every run builds the same flipped files.
  std::mt19937 rng(20240601);
  for (int i = 0; i < 40; ++i) {
    std::string flipped = good;
    // 1 + i % 8 flips: case 0 flips one bit, case 7 flips eight, and case 8 starts again at one.
    const int flips = 1 + i % 8;
    for (int f = 0; f < flips; ++f) {
      const std::size_t at = rng() % flipped.size();
      // XOR with a single-bit mask toggles exactly one bit of the chosen byte.
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << (rng() % 8)));
    }
    corpus.emplace_back("bit-flipped " + std::to_string(i), flipped);
  }
  // A one-page document with no xref table; pageExtras goes into the page dictionary and
  // extraObjects is added before the trailer.
  auto withPage = [](const std::string& pageExtras, const std::string& extraObjects) {
    return std::string("%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n") +
           "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n" +
           "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + pageExtras + " >> endobj\n" +
           extraObjects + "trailer << /Root 1 0 R >>\n%%EOF\n";
  };
  // 200000 opening brackets, followed by the same number of closing ones, under one key.
  corpus.emplace_back("deeply nested arrays", withPage("/X " + std::string(200000, '[') + std::string(200000, ']'), ""));
  std::string dicts;
  // 50000 nested dictionaries, built the same way.
  for (int i = 0; i < 50000; ++i) dicts += "<< /A ";
  for (int i = 0; i < 50000; ++i) dicts += ">> ";
  corpus.emplace_back("deeply nested dictionaries", withPage("/X " + dicts, ""));
  // The page's resources name F0 as object 4, and its contents, object 5, draw F0.
  std::string forms = "/Resources << /XObject << /F0 4 0 R >> >> /Contents 5 0 R";
  std::string chain;
  // Form 4 + 2i names object 6 + 2i as its F0, so each form draws the next: 4 draws 6, 6 draws 8,
  // and so on. The last form, 4002, names object 4004, which is not defined.
  for (int i = 0; i < 2000; ++i) {
    chain += std::to_string(4 + i * 2) + " 0 obj << /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /F0 " +
             std::to_string(6 + i * 2) + " 0 R >> >> /Length 7 >> stream\n/F0 Do\nendstream endobj\n";
  }
  corpus.emplace_back("form XObjects nested 2000 deep", withPage(forms, chain + "5 0 obj << /Length 6 >> stream\n/F0 Do\nendstream endobj\n"));
  // Object 4 names itself as F0, so drawing it would recurse without end unless the renderer stops
  // it.
  corpus.emplace_back("self-referencing form",
                      withPage(forms, "4 0 obj << /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /F0 4 0 R >> >> /Length 7 >> stream\n/F0 Do\nendstream endobj\n"
                                      "5 0 obj << /Length 6 >> stream\n/F0 Do\nendstream endobj\n"));
  // Each Pages node 2 + i has the single kid 3 + i, and the leaf page is 2 + levels: for 1000
  // levels the nodes are 2 to 1001 and the page is 1002.
  for (int levels : {1000, 5000}) {
    // PDFium walks the page tree recursively when it counts the pages.
    std::string tree = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n";
    for (int i = 0; i < levels; ++i) {
      tree += std::to_string(2 + i) + " 0 obj << /Type /Pages /Kids [" + std::to_string(3 + i) + " 0 R] >> endobj\n";
    }
    tree += std::to_string(2 + levels) + " 0 obj << /Type /Page /MediaBox [0 0 612 792] >> endobj\n";
    corpus.emplace_back("page tree nested " + std::to_string(levels) + " deep", tree + "trailer << /Root 1 0 R >>\n%%EOF\n");
  }
  // Node 2 lists itself and node 3, and node 3 lists node 2, so the tree has no leaf; the /Count
  // of 5 is false as well.
  corpus.emplace_back("page tree cycle",
                      "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                      "2 0 obj << /Type /Pages /Kids [2 0 R 3 0 R] /Count 5 >> endobj\n"
                      "3 0 obj << /Type /Pages /Kids [2 0 R] /Count 1 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
  // /Count claims the largest 32-bit signed value, but there is only one real page.
  corpus.emplace_back("huge page count",
                      "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 2147483647 >> endobj\n"
                      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\n"
                      "trailer << /Root 1 0 R >>\n%%EOF\n");
  // The stream's /Length reaches far past the end of the file.
  corpus.emplace_back("length past the end",
                      withPage("/Contents 4 0 R", "4 0 obj << /Length 999999999 >> stream\nBT ET\nendstream endobj\n"));
  // The good file with its startxref pointing past the end.
  corpus.emplace_back("bad xref offset", good.substr(0, good.rfind("startxref")) + "startxref\n99999999\n%%EOF\n");
  corpus.emplace_back("huge media box", withPage("/MediaBox [0 0 1e30 1e30]", ""));
  corpus.emplace_back("negative media box", withPage("/MediaBox [0 0 -612 -792]", ""));
  return corpus;
}

// Every damaged file either opens or fails with the open prefix; every page render either succeeds
// or fails with the render prefix. An exception that is not a NativeError escapes both catches and
// fails the test.
TEST(PdfServiceDamaged, DamagedFilesNeverCrashHangOrLeakAnEngine) {
  TempFolder tmp;
  const std::string good = buildPdf({textPage(612, 792, "one"), quillan::testing::transparentPage(300, 300),
                                     quillan::testing::noisePage(200, 200, 64, 64, 50, 1)});
  PDFService service(5s);
  service.start();
  int opened = 0;
  // Each case overwrites the same file name.
  for (const auto& [name, bytes] : damagedCorpus(good)) {
    const std::string path = writeFile(tmp / "damaged.pdf", bytes).string();
    try {
      const PDFOpenResult result = service.openPDF(path);
      ++opened;
      // At most four pages are tried, which keeps the huge-page-count case short.
      for (int page = 0; page < std::min(result.pageCount, 4); ++page) {
        try {
          service.renderPage(result.documentId, page);
        } catch (const NativeError& e) {
          EXPECT_EQ(std::string(e.what()).rfind("failed to render page " + std::to_string(page) + ": ", 0), 0u)
              << name << ": " << e.what();
        }
      }
      service.closePDF(result.documentId);
    } catch (const NativeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("failed to open PDF: ", 0), 0u) << name << ": " << e.what();
    }
    // After each case at most one engine is counted and at most one engine object is alive, so no
    // case strands an extra engine.
    EXPECT_LE(service.engineCount(), 1) << name;
    EXPECT_LE(pdf::PdfEngine::liveCount(), 1) << name;
  }
  // At least some damaged files must open, or the render path would never be tested.
  EXPECT_GT(opened, 0);
  // No engine is left out of the pool: the next open gets one at once.
  const std::string path = writeFile(tmp / "good.pdf", good).string();
  const auto started = std::chrono::steady_clock::now();
  // The open finishes well inside the five-second borrow limit, which shows that no engine was
  // left out of the pool.
  EXPECT_NO_THROW(service.closePDF(service.openPDF(path).documentId));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The file is read by the host and fingerprinted; the engine sees only those bytes.
TEST_F(PdfServiceTest, OpenReadsTheFileAndReportsItsFingerprint) {
  const std::string path = pdf("doc.pdf", {textPage(612, 792, "one"), textPage(612, 792, "two")});
  const std::string bytes = quillan::testing::readFile(path);
  // Gets the size and modification time to compare with the fingerprint the open reports.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  MethodRegistry registry;
  registerPDFService(registry, service);
  const Json result = registry.invoke(fnv1a32("main.PDFService.OpenPDF"), Json::array({path}).dump());
  EXPECT_EQ(result["pageCount"], 2);
  EXPECT_EQ(result["fingerprint"],
            (Json{{"size", bytes.size()},
                  {"modifiedMs", st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000},
                  {"digest", edgeDigest(bytes)}}));
  // Once read, the file on the disk no longer matters to the open document.
  std::filesystem::remove(path);
  EXPECT_TRUE(readJpegInfo(decodedPage(result["documentId"].get<std::string>(), 1)).valid);
  service.closePDF(result["documentId"].get<std::string>());
}

TEST_F(PdfServiceTest, OpenRefusesLinksPipesAndFilesThatAreNotTheGrantedOne) {
  const std::string granted = pdf("granted.pdf", {textPage(612, 792, "granted")});
  const std::string other = pdf("other.pdf", {textPage(612, 792, "other")});
  std::filesystem::create_symlink(granted, tmp / "link.pdf");
  ASSERT_EQ(::mkfifo((tmp / "pipe.pdf").c_str(), 0600), 0);
  struct stat st {};
  ASSERT_EQ(::stat(granted.c_str(), &st), 0);
  // The device and inode pair of the granted file.
  const platform::FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  // The gate receives each path about to be opened and returns the identity that path must have,
  // or throws to refuse it outright.
  service.setSourceGate([&](const std::string& path) -> platform::FileIdentity {
    if (path == (tmp / "never.pdf").string()) throw NativeError("access denied: \"" + path + "\" was not chosen in this session");
    return identity;  // every path must be the granted file
  });
  const std::string link = (tmp / "link.pdf").string();
  const std::string pipe = (tmp / "pipe.pdf").string();
  const std::string never = (tmp / "never.pdf").string();
  const auto started = std::chrono::steady_clock::now();
  // The link points at the granted file, but it is refused because links are not followed.
  EXPECT_EQ(errorOf([&] { service.openPDF(link); }),
            "failed to open PDF: refusing to open \"" + link + "\": it is a link, and links are not followed");
  // Opening a FIFO for reading blocks until a writer appears, so the quick refusal shows the type
  // is checked before any read; the two-second bound below confirms no open waited.
  EXPECT_EQ(errorOf([&] { service.openPDF(pipe); }), "failed to open PDF: refusing to open \"" + pipe + "\": not a regular file");
  // other is a regular file, but its identity is not the one the gate returned.
  EXPECT_EQ(errorOf([&] { service.openPDF(other); }),
            "failed to open PDF: access denied: \"" + other + "\" was replaced by another file after it was chosen; add it again");
  // The gate's own error passes through without the "failed to open PDF" prefix.
  EXPECT_EQ(errorOf([&] { service.openPDF(never); }), "access denied: \"" + never + "\" was not chosen in this session");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The granted file, replaced by a rename, is refused too; the original opens.
  const PDFOpenResult ok = service.openPDF(granted);
  EXPECT_EQ(ok.pageCount, 1);
  service.closePDF(ok.documentId);
  // The rename puts a different inode at the granted path, so the same path is now refused.
  std::filesystem::rename(other, granted);
  EXPECT_NE(errorOf([&] { service.openPDF(granted); }).find("was replaced by another file"), std::string::npos);
}

// A PDF on a drive that stops answering fails its OpenPDF after the stall limit; the service goes
// on serving other files meanwhile.
// Each OpenPDF holds its whole file in memory while it reads: however many the page starts at
// once, at most two read side by side and the others wait their turn (and then succeed).
TEST_F(PdfServiceTest, AtMostTwoOpensReadAtOnce) {
  // Three opens of one small file, each made slow by the gate.
  const std::string path = pdf("doc.pdf", {textPage(612, 792, "one")});
  std::mutex mutex;
  int reading = 0;
  int most = 0;
  // The gate the host checks each file with runs as the read begins; it stands for a slow read.
  service.setSourceGate([&](const std::string& p) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      most = std::max(most, ++reading);
    }
    std::this_thread::sleep_for(150ms);
    {
      std::lock_guard<std::mutex> lock(mutex);
      --reading;
    }
    // After the delay, the gate does a real no-follow stat and returns that identity, so each open
    // then goes ahead normally.
    platform::FileStatus status;
    std::string error;
    if (!platform::statNoFollow(p, status, &error)) throw NativeError(error);
    return status.identity;
  });
  std::vector<std::future<std::string>> opens;
  for (int i = 0; i < 3; ++i) {
    // An exception is turned into a "failed: " string so that it shows in the isUuidText message
    // below.
    opens.push_back(std::async(std::launch::async, [&]() -> std::string {
      try {
        return service.openPDF(path).documentId;
      } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
      }
    }));
  }
  for (auto& f : opens) {
    const std::string id = f.get();
    EXPECT_TRUE(isUuidText(id)) << id;
    // If the open failed, this gets a non-id string, and closing it does nothing.
    service.closePDF(id);
  }
  // Exactly 2: two reads ran side by side, and the third never joined them.
  EXPECT_EQ(most, 2);
}

TEST(CountingGate, LetsInAtMostItsLimitAndTheNextAsOneLeaves) {
  // enter blocks while the limit is reached and returns a Pass; destroying the Pass leaves the
  // gate.
  CountingGate gate(2);
  // Holding each pass in a unique_ptr lets the test end it at a chosen moment by calling reset.
  std::unique_ptr<CountingGate::Pass> a(new CountingGate::Pass(gate.enter()));
  std::unique_ptr<CountingGate::Pass> b(new CountingGate::Pass(gate.enter()));
  EXPECT_EQ(gate.inside(), 2);
  std::atomic<bool> third{false};
  std::thread waiting([&] {
    CountingGate::Pass c = gate.enter();
    third = true;
  });
  // The pause gives the third thread time to block in enter.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third);
  // Ending a's pass lets the waiting thread in; its own pass ends when the lambda returns, before
  // join completes.
  a.reset();
  waiting.join();
  EXPECT_TRUE(third);
  b.reset();
  // Both remaining passes have ended: b by reset and the thread's on return.
  EXPECT_EQ(gate.inside(), 0);
}

TEST_F(PdfServiceTest, AStalledReadFailsTheOpenAndHoldsNothing) {
  const std::string good = pdf("good.pdf", {textPage(612, 792, "good")});
  // A file whose reads stall; the test is skipped where this cannot be set up.
  quillan::testing::StallingFs drive("hung.pdf", quillan::testing::readFile(good), /*stall=*/true);
  if (!drive.ok()) GTEST_SKIP() << drive.reason();
  // Keeps the usual size cap but sets the stall limit to 300 ms.
  service.setSourceLimits(SourceLimits{kMaxSourceBytes, 300ms});
  // The hung open runs on its own thread because it blocks until the stall limit.
  auto hung = std::async(std::launch::async, [&] { return errorOf([&] { service.openPDF(drive.path()); }); });
  // Another file opens and renders while the hung one waits.
  const PDFOpenResult other = service.openPDF(good);
  EXPECT_TRUE(readJpegInfo(decodedPage(other.documentId, 0)).valid);
  service.closePDF(other.documentId);
  // Five seconds is ample for a 300 ms stall limit.
  ASSERT_EQ(hung.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(hung.get(), "failed to open PDF: reading \"" + drive.path() +
                            "\" stalled: nothing came for 300 ms (a network drive or device that does not answer?)");
  // The stalled read took no engine: none is out of the pool.
  EXPECT_EQ(service.engineCount(), 0);
  EXPECT_EQ(service.openCount(), 0);
}

// ClosePDF does not wait for an engine that is busy (here: held inside a render that does not
// end); the engine is discarded once the render lets go of it.
TEST_F(PdfServiceTest, CloseReturnsAtOnceWhileTheDocumentsRenderIsStuck) {
  // Same blocking seam as above, but this time the document being rendered is the one that is
  // closed.
  const std::string path = pdf("a.pdf", {textPage(612, 792, "a")});
  const PDFOpenResult stuck = service.openPDF(path);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  PDFServiceTestSeam::set(service, [&](bool begins) {
    if (begins && first) {
      first = false;
      started.set_value();
      released.wait();
    }
  });
  auto render = std::async(std::launch::async, [&] { return service.renderPage(stuck.documentId, 0); });
  started.get_future().wait();
  const auto closing = std::chrono::steady_clock::now();
  // The close is timed while the render is still blocked in the seam.
  service.closePDF(stuck.documentId);
  // Under 500 ms shows the close returned without waiting for the render.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 500ms);
  EXPECT_EQ(service.openCount(), 0);
  // The id is gone at once, even though its render has not yet ended.
  EXPECT_EQ(errorOf([&] { service.renderPage(stuck.documentId, 0); }), "document \"" + stuck.documentId + "\" not found");
  release.set_value();
  EXPECT_FALSE(render.get().empty());  // the render that had begun ends normally
  // Its engine is then discarded, not lent out again.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (service.engineCount() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service.engineCount(), 0);
  // A fresh open still gets an engine and renders.
  const PDFOpenResult next = service.openPDF(path);
  EXPECT_TRUE(readJpegInfo(decodedPage(next.documentId, 0)).valid);
  service.closePDF(next.documentId);
}

}  // namespace
}  // namespace quillan
