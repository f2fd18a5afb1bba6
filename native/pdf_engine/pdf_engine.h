// PDFium, compiled ahead of time from its WebAssembly build and run in a memory sandbox.
//
// A PdfEngine is one instance of the module with its own linear memory, its own thread (with a
// stack of known size, so deep recursion in the module ends in a trap, not a crash) and its own
// read-only view of the host's files. Nothing a PDF makes PDFium do can reach memory outside the
// sandbox; a trap stops only that engine, which then fails every further call and is discarded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "mounts.h"

namespace quillan::pdf {

class Sandbox;

// A failure of the engine. what() is the cause as the service reports it, e.g. "3: incorrect format".
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of one of PDFium's last-error codes: 1 "1: unknown error" ... 6 "6: incorrect page";
// any other code "unexpected error".
std::string pdfiumErrorText(unsigned long code);

struct EngineOptions {
  std::vector<Mount> mounts;                   // what the engine can read
  std::vector<std::string> deniedHostPaths;    // host folders hidden even inside a mount
  // The two above, resolved once and shared by many engines; when set, the two are not used (each
  // engine start would otherwise look at every mounted folder again).
  std::shared_ptr<const MountTable> mountTable;
  std::uint64_t memoryLimitBytes = 1ull << 30; // cap on the module's linear memory
  std::size_t stackBytes = 32u << 20;          // the engine thread's stack
  std::chrono::milliseconds callTimeout{std::chrono::minutes(2)};  // one call into PDFium
};

class PdfEngine;

// One rendered page: width × height RGBA pixels (R, G, B, A bytes, rows `stride` bytes apart) that
// stay inside the engine until this object is destroyed. It must not outlive its engine, and the
// engine must not be used for anything else while the pixels are read.
class RenderedPage {
 public:
  RenderedPage(RenderedPage&& other) noexcept;
  RenderedPage& operator=(RenderedPage&& other) noexcept;
  RenderedPage(const RenderedPage&) = delete;
  RenderedPage& operator=(const RenderedPage&) = delete;
  ~RenderedPage();

  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }
  const std::uint8_t* pixels() const { return pixels_; }

 private:
  friend class PdfEngine;
  RenderedPage(PdfEngine* engine, std::uint32_t bitmap, const std::uint8_t* pixels, int width, int height, int stride)
      : engine_(engine), bitmap_(bitmap), pixels_(pixels), width_(width), height_(height), stride_(stride) {}
  void release() noexcept;

  PdfEngine* engine_ = nullptr;
  std::uint32_t bitmap_ = 0;
  const std::uint8_t* pixels_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
};

class PdfEngine {
 public:
  using Document = std::uint32_t;  // PDFium's document handle inside the sandbox

  // Starts an engine: thread, sandbox, module instance, PDFium's library state. Throws EngineError.
  explicit PdfEngine(const EngineOptions& options);
  ~PdfEngine();
  PdfEngine(const PdfEngine&) = delete;
  PdfEngine& operator=(const PdfEngine&) = delete;

  // False once a trap stopped the engine.
  bool healthy() const;

  // Opens the document at an engine path, without a password. Throws EngineError with PDFium's
  // error text ("4: invalid password").
  Document openDocument(const std::string& enginePath);
  // Opens a document the host read into memory, shown to PDFium as kDocumentEnginePath (besides
  // the mounts, the only file it can reach). One per engine: engines are not reused.
  Document openMemoryDocument(std::shared_ptr<const host::MemoryFile> file);
  int pageCount(Document document);
  // Renders one page at `dpi`: the raster is ceil(points × dpi / 72) in each direction, filled with
  // opaque white (or, when the page reports transparency, with transparent black), drawn without
  // rotation and with only the byte-order flag, so the pixels come out as RGBA.
  RenderedPage renderPage(Document document, int pageIndex, int dpi);
  void closeDocument(Document document);

  // Changes the time limit of later calls.
  void setCallTimeout(std::chrono::milliseconds timeout);

  // Engines alive in this process (for leak checks).
  static int liveCount();

 private:
  friend class RenderedPage;
  struct ThreadEntry;  // the platform's thread start functions
  friend struct ThreadEntry;
  std::size_t stackBytes() const;  // the engine thread's stack, as used
  void startThread();
  void joinThread();
  void threadLoop();
  void run(const std::function<void()>& job);
  template <class F>
  auto guarded(F&& f);
  void destroyBitmap(std::uint32_t bitmap) noexcept;

  EngineOptions options_;
  std::unique_ptr<Sandbox> sandbox_;  // created and destroyed on the engine thread
  std::uintptr_t thread_ = 0;
  bool threadStarted_ = false;

  std::mutex callMutex_;  // one call at a time
  std::mutex mutex_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool jobDone_ = false;
  std::exception_ptr jobError_;
  bool stopping_ = false;

  bool stopped_ = false;  // engine thread only, mirrored into stoppedFlag_
  std::string stoppedReason_;
  mutable std::mutex stateMutex_;
  bool stoppedFlag_ = false;
};

}  // namespace quillan::pdf
