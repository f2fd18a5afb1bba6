#include "services/pdf/pdf_service.h"

#include <climits>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/base64.h"
#include "common/text.h"
#include "common/uuid.h"
#include "services/pdf/engine_mounts.h"

namespace quillan {

namespace {

std::string renderFailure(std::int64_t pageIndex, const std::string& cause) {
  return "failed to render page " + std::to_string(pageIndex) + ": " + cause;
}

}  // namespace

PDFService::PDFService() : PDFService(kDefaultBorrowLimit) {}

PDFService::PDFService(std::chrono::milliseconds borrowLimit) : borrowLimit_(borrowLimit) {}

PDFService::~PDFService() {
  std::unique_ptr<OpenDocument> open;
  {
    std::lock_guard<std::mutex> lock(slotMutex_);
    open = std::move(slot_);
  }
  if (open) {
    try {
      open->engine->closeDocument(open->document);
    } catch (...) {
    }
    open->engine.reset();
  }
  pool_.reset();
}

void PDFService::start() {
  if (pool_) return;
  pdf::EngineOptions options;
  options.mountTable = platformMountTable();
  try {
    pool_ = std::make_unique<pdf::EnginePool>([options] { return std::make_unique<pdf::PdfEngine>(options); }, 1);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to init PDFium pool: ") + e.what());
  }
}

int PDFService::engineCount() const { return pool_ ? pool_->total() : -1; }

PDFOpenResult PDFService::openPDF(const std::string& path) {
  if (!pool_) throw NativeError("failed to get pdfium instance: the PDF engine pool is not started");

  std::unique_ptr<pdf::PdfEngine> engine;
  try {
    engine = pool_->borrow(borrowLimit_);
  } catch (const std::exception& e) {
    throw NativeError(std::string("failed to get pdfium instance: ") + e.what());
  }

  pdf::PdfEngine::Document document = 0;
  try {
    // A NUL would cut the path short and name a different file.
    if (path.find('\0') != std::string::npos) throw pdf::EngineError("2: unable to read file");
    document = engine->openDocument(platformEnginePath(path));
  } catch (const std::exception& e) {
    pool_->discard(std::move(engine));
    throw NativeError(std::string("failed to open PDF: ") + e.what());
  }

  int pageCount = 0;
  try {
    pageCount = engine->pageCount(document);
  } catch (const std::exception& e) {
    try {
      engine->closeDocument(document);
    } catch (...) {
    }
    pool_->discard(std::move(engine));
    throw NativeError(std::string("failed to get page count: ") + e.what());
  }

  std::string occupyingId;
  try {
    std::lock_guard<std::mutex> lock(slotMutex_);
    if (!slot_) {
      auto open = std::make_unique<OpenDocument>();
      open->id = newUuidV4();
      open->engine = std::move(engine);
      open->document = document;
      PDFOpenResult result{open->id, pageCount};
      slot_ = std::move(open);
      return result;
    }
    occupyingId = slot_->id;
  } catch (const std::exception& e) {
    if (engine) {
      try {
        engine->closeDocument(document);
      } catch (...) {
      }
      pool_->discard(std::move(engine));
    }
    throw NativeError(std::string("failed to open PDF: ") + e.what());
  }
  try {
    engine->closeDocument(document);
  } catch (...) {
  }
  pool_->discard(std::move(engine));
  throw NativeError("another PDF is already open (" + quoteText(occupyingId) + ")");
}

EncodedPage PDFService::renderPageJpeg(const std::string& documentId, std::int64_t pageIndex) {
  std::lock_guard<std::mutex> lock(slotMutex_);
  if (!slot_ || slot_->id != documentId) throw NativeError("document " + quoteText(documentId) + " not found");
  if (pageIndex < 0 || pageIndex > INT_MAX) throw NativeError(renderFailure(pageIndex, pdf::pdfiumErrorText(6)));

  std::optional<pdf::RenderedPage> page;
  try {
    page.emplace(slot_->engine->renderPage(slot_->document, static_cast<int>(pageIndex), kRenderDpi));
  } catch (const std::exception& e) {
    throw NativeError(renderFailure(pageIndex, e.what()));
  }
  return encoder_.encode(page->pixels(), page->width(), page->height(), page->stride(), pageIndex);
}

std::string PDFService::renderPage(const std::string& documentId, std::int64_t pageIndex) {
  const EncodedPage page = renderPageJpeg(documentId, pageIndex);
  return base64Encode(page.jpeg.data(), page.jpeg.size());
}

void PDFService::closePDF(const std::string& documentId) noexcept {
  std::unique_ptr<OpenDocument> open;
  {
    std::lock_guard<std::mutex> lock(slotMutex_);
    if (!slot_ || slot_->id != documentId) return;
    open = std::move(slot_);  // the slot is empty before the engine is touched
  }
  try {
    open->engine->closeDocument(open->document);
  } catch (...) {
  }
  try {
    pool_->discard(std::move(open->engine));
  } catch (...) {
  }
}

void registerPDFService(MethodRegistry& registry, PDFService& service) {
  registry.add("main.PDFService.OpenPDF", 1, [&service](const Json& args) -> Json {
    const PDFOpenResult result = service.openPDF(argString(args, 0));
    return Json{{"documentId", result.documentId}, {"pageCount", result.pageCount}};
  });
  registry.add("main.PDFService.RenderPage", 2, [&service](const Json& args) -> Json {
    return service.renderPage(argString(args, 0), argInt(args, 1));
  });
  registry.add("main.PDFService.ClosePDF", 1, [&service](const Json& args) -> Json {
    // Never fails: an id that is not text matches no document.
    if (args.size() > 0 && args[0].is_string()) service.closePDF(args[0].get<std::string>());
    return nullptr;
  });
}

}  // namespace quillan
