// PDFService: open one local PDF, render its pages to JPEG for upload, close it.
//
// The engine pool holds one PDFium engine; the open document holds that engine until it is closed,
// so a second OpenPDF waits (up to the borrow limit) for the first document to be closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_pool.h"
#include "shell/method_registry.h"

namespace quillan {

struct PDFOpenResult {
  std::string documentId;
  int pageCount = 0;
};

// One JPEG encoding of a rendered page and the quality that produced it.
struct EncodedPage {
  std::vector<unsigned char> jpeg;
  int quality = 0;
};

// Largest JPEG the service returns when a lower quality can reach it (3.5 MiB).
inline constexpr std::size_t kMaxPageJpegBytes = 3670016;

// Encodes RGBA pixels (alpha ignored) as a baseline JPEG at quality 85, stepping down to 70, 55
// and 40 while the result is larger than maxBytes; the quality-40 result is kept even if larger.
// Throws NativeError("failed to encode page %d as JPEG (quality %d): ...") on an encoder error.
// Keeps its encoder and output buffer between pages; one thread at a time.
class PageJpegEncoder {
 public:
  PageJpegEncoder() = default;
  ~PageJpegEncoder();
  PageJpegEncoder(const PageJpegEncoder&) = delete;
  PageJpegEncoder& operator=(const PageJpegEncoder&) = delete;

  EncodedPage encode(const std::uint8_t* rgba, int width, int height, int stride, std::int64_t pageIndex,
                     std::size_t maxBytes = kMaxPageJpegBytes);

 private:
  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

EncodedPage encodePageJpeg(const std::uint8_t* rgba, int width, int height, int stride, std::int64_t pageIndex,
                           std::size_t maxBytes = kMaxPageJpegBytes);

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
