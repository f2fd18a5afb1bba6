// PDFService: open one local PDF, render its pages to JPEG for upload, close it.
//
// The engine pool holds one PDFium engine; the open document holds that engine until it is closed,
// so a second OpenPDF waits (up to the borrow limit) for the first document to be closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine_pool.h"
#include "services/pdf/page_jpeg.h"
#include "shell/method_registry.h"

namespace quillan {

struct PDFOpenResult {
  std::string documentId;
  int pageCount = 0;
};

class PDFService {
 public:
  static constexpr std::chrono::milliseconds kDefaultBorrowLimit{30000};
  static constexpr int kRenderDpi = 144;

  PDFService();
  // borrowLimit: how long OpenPDF waits for the engine (tests use a short one).
  explicit PDFService(std::chrono::milliseconds borrowLimit);
  ~PDFService();
  PDFService(const PDFService&) = delete;
  PDFService& operator=(const PDFService&) = delete;

  // Start-up work, run by the shell before the window is shown: builds the engine pool (and starts
  // its engine). Throws std::runtime_error("failed to init PDFium pool: ...") on failure.
  void start();

  // The three methods the page calls. Failures throw NativeError with the exact error text.
  PDFOpenResult openPDF(const std::string& path);
  std::string renderPage(const std::string& documentId, std::int64_t pageIndex);
  void closePDF(const std::string& documentId) noexcept;

  // Render and encode without the Base64 step (the benchmark measures the two apart).
  EncodedPage renderPageJpeg(const std::string& documentId, std::int64_t pageIndex);

  // For tests: the pool's engines (out plus idle), or -1 before start().
  int engineCount() const;

 private:
  struct OpenDocument {
    std::string id;
    std::unique_ptr<pdf::PdfEngine> engine;
    pdf::PdfEngine::Document document = 0;
  };

  std::chrono::milliseconds borrowLimit_;
  std::unique_ptr<pdf::EnginePool> pool_;
  std::mutex slotMutex_;
  std::unique_ptr<OpenDocument> slot_;
  PageJpegEncoder encoder_;  // used under slotMutex_
};

void registerPDFService(MethodRegistry& registry, PDFService& service);

}  // namespace quillan
