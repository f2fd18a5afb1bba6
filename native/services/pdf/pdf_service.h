// PDFService: open local PDFs, render their pages to JPEG for upload, close them.
//
// Up to four documents are open at once, each on an engine of its own from the pool, so the page
// can work on several files side by side; a fifth OpenPDF waits (up to the borrow limit) for one of
// them to be closed. Renders run one at a time across all documents, so however many are open the
// renderer keeps the CPU use of a single render.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine_pool.h"
#include "platform/platform.h"
#include "services/pdf/page_jpeg.h"
#include "services/pdf/source_document.h"
#include "shell/method_registry.h"

namespace quillan {

struct PDFOpenResult {
  std::string documentId;
  int pageCount = 0;
  SourceFingerprint fingerprint;  // of the file as it was read for this opening
};

// Lets at most `limit` callers in at once; the others wait until one of those inside leaves.
class CountingGate {
 public:
  explicit CountingGate(int limit) : limit_(limit) {}

  class Pass {
   public:
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    friend class CountingGate;
    explicit Pass(CountingGate& gate) : gate_(gate) {}
    CountingGate& gate_;
  };

  // Blocks while `limit` callers are inside.
  [[nodiscard]] Pass enter();
  int inside() const;

 private:
  const int limit_;
  mutable std::mutex mutex_;
  std::condition_variable left_;
  int inside_ = 0;
};

// A rendered page kept in the host's byte store: its handle and its size in bytes.
struct PageHandle {
  std::string handle;
  std::size_t size = 0;
};

class PDFService {
 public:
  static constexpr std::chrono::milliseconds kDefaultBorrowLimit{30000};
  static constexpr int kRenderDpi = 144;
  // Four for batch runs (the page's scheduler lets them hold no more) and one always left for
  // interactive use, which so never waits behind a batch.
  static constexpr int kMaxOpenDocuments = 5;
  // Each OpenPDF holds its whole file in memory while reading it (up to 1 GiB, before the
  // engines' own limit applies): at most this many read at once, the others wait their turn.
  static constexpr int kMaxConcurrentReads = 2;

  PDFService();
  // borrowLimit: how long OpenPDF waits for the engine (tests use a short one).
  explicit PDFService(std::chrono::milliseconds borrowLimit);
  ~PDFService();
  PDFService(const PDFService&) = delete;
  PDFService& operator=(const PDFService&) = delete;

  // Start-up work, run by the shell before the window is shown: builds the engine pool (and starts
  // its first engine). Throws std::runtime_error("failed to init PDFium pool: ...") on failure.
  void start();

  // Which files may be opened: gives the identity the file at a path must have, or throws
  // NativeError when it may not be opened at all. Without one, any regular file may be.
  using SourceGate = std::function<platform::FileIdentity(const std::string& path)>;
  void setSourceGate(SourceGate gate) { sourceGate_ = std::move(gate); }
  // How long a read of the source may stall, and how large it may be (tests use small ones).
  void setSourceLimits(const SourceLimits& limits) { sourceLimits_ = limits; }

  // The methods the page calls. Failures throw NativeError with the exact error text.
  //
  // OpenPDF reads the file itself (see source_document) and gives the engine only those bytes.
  // ClosePDF never waits for an engine that is busy: a render still running on the document keeps
  // its engine until it ends, and the engine is then discarded.
  PDFOpenResult openPDF(const std::string& path);
  std::string renderPage(const std::string& documentId, std::int64_t pageIndex);
  // The same JPEG as renderPage, kept in sharedByteStore() instead of crossing the bridge.
  PageHandle renderPageHandle(const std::string& documentId, std::int64_t pageIndex);
  void closePDF(const std::string& documentId) noexcept;

  // Render and encode without the Base64 step (the benchmark measures the two apart).
  EncodedPage renderPageJpeg(const std::string& documentId, std::int64_t pageIndex);

  // For tests: the pool's engines (out plus idle), or -1 before start(); the documents open.
  int engineCount() const;
  int openCount() const;

 private:
  struct OpenDocument;
  friend struct PDFServiceTestSeam;  // tests only: watches renders begin and end

  std::shared_ptr<OpenDocument> find(const std::string& documentId) const;
  static void closeEngine(const std::shared_ptr<pdf::EnginePool>& pool, std::unique_ptr<pdf::PdfEngine> engine,
                          pdf::PdfEngine::Document document) noexcept;

  std::chrono::milliseconds borrowLimit_;
  std::shared_ptr<pdf::EnginePool> pool_;  // shared with closings that finish in the background
  SourceGate sourceGate_;
  SourceLimits sourceLimits_;
  CountingGate readGate_{kMaxConcurrentReads};

  mutable std::mutex documentsMutex_;
  std::map<std::string, std::shared_ptr<OpenDocument>> documents_;

  // Held for the whole of one render and its encoding, whichever document it belongs to.
  std::mutex renderMutex_;
  PageJpegEncoder encoder_;                // used under renderMutex_
  std::function<void(bool)> renderSeam_;   // under renderMutex_: true as a render starts, false as it ends
};

void registerPDFService(MethodRegistry& registry, PDFService& service);

}  // namespace quillan
