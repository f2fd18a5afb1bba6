#include "services/pdf/pdf_service.h"

#include <climits>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/base64.h"
#include "common/text.h"
#include "common/uuid.h"
#include "services/image/byte_store.h"
#include "services/pdf/engine_mounts.h"

namespace quillan {

// One open document: the engine that opened it is its own until it is closed.
struct PDFService::OpenDocument {
  std::string id;
  std::mutex mutex;  // one engine call at a time, held while a rendered page's pixels are read
  bool closed = false;  // under mutex: ClosePDF has taken the engine
  std::unique_ptr<pdf::PdfEngine> engine;
  pdf::PdfEngine::Document document = 0;
};

namespace {

std::string renderFailure(std::int64_t pageIndex, const std::string& cause) {
  return "failed to render page " + std::to_string(pageIndex) + ": " + cause;
}

std::string notFound(const std::string& documentId) { return "document " + quoteText(documentId) + " not found"; }

// The engine gets the bytes the host read, never a path of the host: it can reach the document
// and the fonts and nothing else. The engine's cause texts are the service's ("3: incorrect
// format").
pdf::PdfEngine::Document openDocumentFile(pdf::PdfEngine& engine, const SourceDocument& source) {
  auto file = std::make_shared<pdf::host::MemoryFile>();
  file->bytes = source.bytes;
  file->modified = source.status.modifiedMs / 1000;
  file->modifiedNs = static_cast<std::uint32_t>((source.status.modifiedMs % 1000) * 1000000);
  return engine.openMemoryDocument(std::move(file));
}

}  // namespace

PDFService::PDFService() : PDFService(kDefaultBorrowLimit) {}

PDFService::PDFService(std::chrono::milliseconds borrowLimit) : borrowLimit_(borrowLimit) {}

PDFService::~PDFService() {
  std::map<std::string, std::shared_ptr<OpenDocument>> open;
  {
    std::lock_guard<std::mutex> lock(documentsMutex_);
    open.swap(documents_);
  }
  for (auto& [id, doc] : open) {
    std::lock_guard<std::mutex> lock(doc->mutex);
    doc->closed = true;
    closeEngine(pool_, std::move(doc->engine), doc->document);
  }
  pool_.reset();
}

void PDFService::start() {
  if (pool_) return;
  pdf::EngineOptions options;
  options.mountTable = platformMountTable();
  try {
    pool_ = std::make_shared<pdf::EnginePool>([options] { return std::make_unique<pdf::PdfEngine>(options); },
                                              kMaxOpenDocuments);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to init PDFium pool: ") + e.what());
  }
}

int PDFService::engineCount() const { return pool_ ? pool_->total() : -1; }

int PDFService::openCount() const {
  std::lock_guard<std::mutex> lock(documentsMutex_);
  return static_cast<int>(documents_.size());
}

void PDFService::closeEngine(const std::shared_ptr<pdf::EnginePool>& pool, std::unique_ptr<pdf::PdfEngine> engine,
                             pdf::PdfEngine::Document document) noexcept {
  if (!engine) return;
  if (document != 0) {
    try {
      engine->closeDocument(document);
    } catch (...) {
    }
  }
  try {
    if (pool) {
      pool->discard(std::move(engine));
    } else {
      engine.reset();
    }
  } catch (...) {
  }
}

CountingGate::Pass::~Pass() {
  {
    std::lock_guard<std::mutex> lock(gate_.mutex_);
    --gate_.inside_;
  }
  gate_.left_.notify_one();
}

CountingGate::Pass CountingGate::enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  left_.wait(lock, [this] { return inside_ < limit_; });
  ++inside_;
  return Pass(*this);
}

int CountingGate::inside() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inside_;
}

PDFOpenResult PDFService::openPDF(const std::string& path) {
  if (!pool_) throw NativeError("failed to get pdfium instance: the PDF engine pool is not started");

  // The file is read before an engine is taken: a slow drive holds no engine, and a stalled one
  // fails this call after its own deadline.
  SourceDocument source;
  {
    CountingGate::Pass pass = readGate_.enter();
    std::optional<platform::FileIdentity> expected;
    if (sourceGate_) expected = sourceGate_(path);
    try {
      source = readSourceDocument(path, expected, sourceLimits_);
    } catch (const std::exception& e) {
      throw NativeError(std::string("failed to open PDF: ") + e.what());
    }
  }

  std::unique_ptr<pdf::PdfEngine> engine;
  try {
    engine = pool_->borrow(borrowLimit_);
  } catch (const std::exception& e) {
    throw NativeError(std::string("failed to get pdfium instance: ") + e.what());
  }

  pdf::PdfEngine::Document document = 0;
  try {
    document = openDocumentFile(*engine, source);
  } catch (const std::exception& e) {
    closeEngine(pool_, std::move(engine), 0);
    throw NativeError(std::string("failed to open PDF: ") + e.what());
  }

  int pageCount = 0;
  try {
    pageCount = engine->pageCount(document);
  } catch (const std::exception& e) {
    closeEngine(pool_, std::move(engine), document);
    throw NativeError(std::string("failed to get page count: ") + e.what());
  }

  std::string occupyingId;
  try {
    auto open = std::make_shared<OpenDocument>();
    open->id = newUuidV4();
    open->document = document;
    std::lock_guard<std::mutex> lock(documentsMutex_);
    // The pool never lends more engines than there are places, so this holds; kept for the day
    // the two numbers part.
    if (documents_.size() < static_cast<std::size_t>(kMaxOpenDocuments)) {
      open->engine = std::move(engine);
      documents_.emplace(open->id, open);
      return PDFOpenResult{open->id, pageCount, source.fingerprint};
    }
    occupyingId = documents_.begin()->first;
  } catch (const std::exception& e) {
    closeEngine(pool_, std::move(engine), document);
    throw NativeError(std::string("failed to open PDF: ") + e.what());
  }
  closeEngine(pool_, std::move(engine), document);
  throw NativeError("another PDF is already open (" + quoteText(occupyingId) + ")");
}

std::shared_ptr<PDFService::OpenDocument> PDFService::find(const std::string& documentId) const {
  std::lock_guard<std::mutex> lock(documentsMutex_);
  auto it = documents_.find(documentId);
  return it == documents_.end() ? nullptr : it->second;
}

EncodedPage PDFService::renderPageJpeg(const std::string& documentId, std::int64_t pageIndex) {
  std::shared_ptr<OpenDocument> doc = find(documentId);
  if (!doc) throw NativeError(notFound(documentId));
  if (pageIndex < 0 || pageIndex > INT_MAX) throw NativeError(renderFailure(pageIndex, pdf::pdfiumErrorText(6)));

  // Render first, document second: a ClosePDF of a document whose render is still queued here
  // does not wait for the other documents' renders.
  std::lock_guard<std::mutex> serial(renderMutex_);
  std::lock_guard<std::mutex> lock(doc->mutex);
  if (doc->closed) throw NativeError(notFound(documentId));

  struct SeamScope {
    const std::function<void(bool)>& seam;
    explicit SeamScope(const std::function<void(bool)>& s) : seam(s) {
      if (seam) seam(true);
    }
    ~SeamScope() {
      if (seam) seam(false);
    }
  } seam(renderSeam_);

  std::optional<pdf::RenderedPage> page;
  try {
    page.emplace(doc->engine->renderPage(doc->document, static_cast<int>(pageIndex), kRenderDpi));
  } catch (const std::exception& e) {
    throw NativeError(renderFailure(pageIndex, e.what()));
  }
  return encoder_.encode(page->pixels(), page->width(), page->height(), page->stride(), pageIndex);
}

std::string PDFService::renderPage(const std::string& documentId, std::int64_t pageIndex) {
  const EncodedPage page = renderPageJpeg(documentId, pageIndex);
  return base64Encode(page.jpeg.data(), page.jpeg.size());
}

PageHandle PDFService::renderPageHandle(const std::string& documentId, std::int64_t pageIndex) {
  EncodedPage page = renderPageJpeg(documentId, pageIndex);
  PageHandle result;
  result.size = page.jpeg.size();
  result.handle = sharedByteStore().put(std::string(page.jpeg.begin(), page.jpeg.end()));
  return result;
}

void PDFService::closePDF(const std::string& documentId) noexcept {
  std::shared_ptr<OpenDocument> doc;
  {
    std::lock_guard<std::mutex> lock(documentsMutex_);
    auto it = documents_.find(documentId);
    if (it == documents_.end()) return;
    doc = std::move(it->second);
    documents_.erase(it);  // gone from the list before its engine is touched
  }
  std::unique_lock<std::mutex> lock(doc->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A render of this document is running and may be stuck: the engine is not waited for. It is
    // discarded as soon as that render lets go of it, and never lent out again.
    try {
      std::thread([pool = pool_, doc] {
        std::unique_lock<std::mutex> later(doc->mutex);
        doc->closed = true;
        std::unique_ptr<pdf::PdfEngine> engine = std::move(doc->engine);
        later.unlock();
        closeEngine(pool, std::move(engine), doc->document);
      }).detach();
      return;
    } catch (const std::exception&) {
      lock.lock();  // no thread to be had: the only way left is to wait
    }
  }
  doc->closed = true;
  std::unique_ptr<pdf::PdfEngine> engine = std::move(doc->engine);
  const pdf::PdfEngine::Document document = doc->document;
  lock.unlock();
  closeEngine(pool_, std::move(engine), document);
}

void registerPDFService(MethodRegistry& registry, PDFService& service) {
  registry.add("main.PDFService.OpenPDF", 1, [&service](const Json& args) -> Json {
    const PDFOpenResult result = service.openPDF(argString(args, 0));
    // The fingerprint lets the page bind a paused job to the file it came from.
    return Json{{"documentId", result.documentId},
                {"pageCount", result.pageCount},
                {"fingerprint",
                 {{"size", result.fingerprint.size},
                  {"modifiedMs", result.fingerprint.modifiedMs},
                  {"digest", result.fingerprint.digest}}}};
  });
  registry.add("main.PDFService.RenderPage", 2, [&service](const Json& args) -> Json {
    return service.renderPage(argString(args, 0), argInt(args, 1));
  });
  registry.add("main.PDFService.RenderPageHandle", 2, [&service](const Json& args) -> Json {
    const PageHandle page = service.renderPageHandle(argString(args, 0), argInt(args, 1));
    return Json{{"handle", page.handle}, {"size", page.size}};
  });
  registry.add("main.PDFService.ClosePDF", 1, [&service](const Json& args) -> Json {
    // Never fails: an id that is not text matches no document.
    if (args.size() > 0 && args[0].is_string()) service.closePDF(args[0].get<std::string>());
    return nullptr;
  });
}

}  // namespace quillan
