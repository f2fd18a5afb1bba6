/*
 * Runs PDFium's module on a thread that belongs to each engine. Every public call goes through
 * run(), which hands a job to that thread through job_ and jobDone_ under mutex_ and waits for it,
 * interrupting the thread once the time limit passes. Inside a job, each call into the module goes
 * through guarded(), which turns a trap into a permanent stopped state and an EngineError. The
 * constructor starts the thread, then builds the sandbox and instantiates the module on it; the
 * destructor sets stopping_ and joins, and the thread destroys the sandbox. A RenderedPage holds a
 * bitmap handle and a pointer into sandbox memory, and frees the bitmap through its engine.
 */
#include "pdf_engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

#ifdef _WIN32
#include <process.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "sandbox.h"
#include "wasm_runtime.h"

namespace quillan::pdf {
namespace {

constexpr std::uint32_t kRenderReverseByteOrder = 0x10;  // FPDF_REVERSE_BYTE_ORDER
constexpr std::uint32_t kOpaqueWhite = 0xFFFFFFFFu;
constexpr std::uint32_t kTransparentBlack = 0x00000000u;

// gModuleOnce makes the process-wide set-up happen once however many engines start. gLiveEngines
// counts engines whose thread is running.
std::once_flag gModuleOnce;
std::atomic<int> gLiveEngines{0};

// The one-time part of loading the module: runtime set-up and registering its function types.
void loadModule() {
  // If the set-up throws, call_once lets a later engine try again.
  std::call_once(gModuleOnce, [] {
    wasm::initRuntime();
    Z_pdfium_init_module();
  });
}

}  // namespace

std::string pdfiumErrorText(unsigned long code) {
  switch (code) {
    case 1: return "1: unknown error";
    case 2: return "2: unable to read file";
    case 3: return "3: incorrect format";
    case 4: return "4: invalid password";
    case 5: return "5: invalid encryption";
    case 6: return "6: incorrect page";
    default: return "unexpected error";
  }
}

// Runs one call into the module on the engine thread with traps caught. The callable must only
// call translated functions: a trap unwinds past it without running destructors.
template <class F>
auto PdfEngine::guarded(F&& f) {
  using Result = decltype(f());
  // Once a trap has stopped the engine, nothing enters the module again.
  if (stopped_) throw EngineError(stoppedReason_);
  // callTrapped takes a plain function and a void pointer, so the callable and its result travel
  // in this struct. A void result uses a char placeholder, because a member cannot be void.
  struct Context {
    std::remove_reference_t<F>* fn;
    std::conditional_t<std::is_void_v<Result>, char, Result> result;
  };
  Context context{&f, {}};
  const int code = wasm::callTrapped(
      [](void* p) {
        auto* c = static_cast<Context*>(p);
        if constexpr (std::is_void_v<Result>) {
          (*c->fn)();
        } else {
          c->result = (*c->fn)();
        }
      },
      &context);
  // A nonzero code is a trap. stopped_ is only touched on this thread; stoppedFlag_ copies it
  // under stateMutex_ so healthy() can read it from other threads.
  if (code != 0) {
    stopped_ = true;
    stoppedReason_ = "PDF engine stopped: " + wasm::trapText(code);
    if (sandbox_) sandbox_->invokeTop = nullptr;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      stoppedFlag_ = true;
    }
    throw EngineError(stoppedReason_);
  }
  if constexpr (!std::is_void_v<Result>) return context.result;
}

// ---- RenderedPage ------------------------------------------------------------------------------

RenderedPage::RenderedPage(RenderedPage&& other) noexcept
    : engine_(other.engine_), bitmap_(other.bitmap_), pixels_(other.pixels_), width_(other.width_),
      height_(other.height_), stride_(other.stride_) {
  // The source is emptied so that only one object ever destroys the bitmap.
  other.engine_ = nullptr;
  other.bitmap_ = 0;
  other.pixels_ = nullptr;
}

RenderedPage& RenderedPage::operator=(RenderedPage&& other) noexcept {
  if (this != &other) {
    // The bitmap this object holds is freed before it takes the other's.
    release();
    engine_ = other.engine_;
    bitmap_ = other.bitmap_;
    pixels_ = other.pixels_;
    width_ = other.width_;
    height_ = other.height_;
    stride_ = other.stride_;
    other.engine_ = nullptr;
    other.bitmap_ = 0;
    other.pixels_ = nullptr;
  }
  return *this;
}

RenderedPage::~RenderedPage() { release(); }

void RenderedPage::release() noexcept {
  // A zero bitmap means nothing is held, as in a moved-from page.
  if (engine_ != nullptr && bitmap_ != 0) engine_->destroyBitmap(bitmap_);
  engine_ = nullptr;
  bitmap_ = 0;
  pixels_ = nullptr;
}

// ---- the engine thread ---------------------------------------------------------------------------

struct PdfEngine::ThreadEntry {
#ifdef _WIN32
  static unsigned __stdcall run(void* self) {
    static_cast<PdfEngine*>(self)->threadLoop();
    return 0;
  }
#else
  static void* run(void* self) {
    static_cast<PdfEngine*>(self)->threadLoop();
    return nullptr;
  }
#endif
};

// The stack floor keeps wasm::kStackReserve free at the bottom; what lies above it is what the
// module's recursion may use.
std::size_t PdfEngine::stackBytes() const {
  // Example: the default 32 MiB option is used as given; a smaller value is raised to
  // kStackReserve plus 16 KiB.
  return std::max<std::size_t>(options_.stackBytes, wasm::kStackReserve + (16u << 10));
}

void PdfEngine::startThread() {
  const std::size_t stack = stackBytes();
#ifdef _WIN32
  // With STACK_SIZE_PARAM_IS_A_RESERVATION, the size is the stack's reserved size rather than its
  // initial commit.
  const std::uintptr_t handle =
      _beginthreadex(nullptr, static_cast<unsigned>(stack), &ThreadEntry::run, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) throw EngineError("could not start the PDF engine thread: " + std::string(std::strerror(errno)));
  thread_ = handle;
#else
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  // A 256 KiB guard region lies past the stack, so running off its end faults instead of reaching
  // other memory.
  pthread_attr_setguardsize(&attr, 256 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &ThreadEntry::run, this);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error instead of setting errno.
  if (rc != 0) throw EngineError("could not start the PDF engine thread: " + std::string(std::strerror(rc)));
  thread_ = static_cast<std::uintptr_t>(thread);
#endif
  // Set only after the thread started; the destructor and joinThread rely on it.
  threadStarted_ = true;
}

void PdfEngine::joinThread() {
#ifdef _WIN32
  HANDLE handle = reinterpret_cast<HANDLE>(thread_);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
#else
  pthread_join(static_cast<pthread_t>(thread_), nullptr);
#endif
  threadStarted_ = false;
}

// ---- PdfEngine ---------------------------------------------------------------------------------

PdfEngine::PdfEngine(const EngineOptions& options) : options_(options) {
  if (!wasm::runtimeReady()) throw EngineError("the PDF engine's runtime could not start");
  loadModule();
  startThread();
  // From here on, every way out of the engine undoes this count.
  gLiveEngines.fetch_add(1);

  try {
    run([this] {
      // A shared table is copied, so a memory file added later (openMemoryDocument) goes only into
      // this engine's copy.
      Sandbox::Options sandboxOptions{
          options_.mountTable ? *options_.mountTable : MountTable(options_.mounts, options_.deniedHostPaths),
          options_.memoryLimitBytes};
      // The sandbox is built on the engine thread, because threadLoop destroys it there.
      sandbox_ = std::make_unique<Sandbox>(std::move(sandboxOptions));
      Sandbox* sb = sandbox_.get();
      guarded([sb] { sb->instantiate(); });
      guarded([sb] { Z_pdfiumZ_PDFiumExt_Init(sb->instance()); });
    });
  } catch (...) {
    {
      // A throwing constructor never runs the destructor, so the thread is stopped and joined
      // here. Its loop also releases whatever part of the sandbox was built.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    joinThread();
    gLiveEngines.fetch_sub(1);
    throw;
  }
}

PdfEngine::~PdfEngine() {
  if (!threadStarted_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  joinThread();
  gLiveEngines.fetch_sub(1);
}

void PdfEngine::setCallTimeout(std::chrono::milliseconds timeout) {
  // Holding callMutex_ keeps run() from reading the limit while it changes.
  std::lock_guard<std::mutex> serial(callMutex_);
  options_.callTimeout = timeout;
}

int PdfEngine::liveCount() { return gLiveEngines.load(); }

bool PdfEngine::healthy() const {
  // stateMutex_ is needed because stoppedFlag_ is written on the engine thread.
  std::lock_guard<std::mutex> lock(stateMutex_);
  return !stoppedFlag_;
}

void PdfEngine::threadLoop() {
#ifdef _WIN32
  // A document on a drive without its medium fails to open instead of asking for the disk.
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, nullptr);
#endif
  wasm::ThreadScope scope(stackBytes());
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // stopping_ wins over a pending job. A job is taken only while it is not yet marked done, so
    // it runs once.
    cv_.wait(lock, [this] { return stopping_ || (job_ != nullptr && !jobDone_); });
    if (stopping_) break;
    const std::function<void()>* job = job_;
    // The lock is released while the job runs, so run() can time out and interrupt the thread.
    lock.unlock();
    std::exception_ptr error;
    try {
      (*job)();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    // The result is published under the lock before run() is woken.
    jobError_ = error;
    jobDone_ = true;
    cv_.notify_all();
  }
  lock.unlock();
  // The sandbox goes with the thread that used it: its memory reservation is released here.
  sandbox_.reset();
}

void PdfEngine::run(const std::function<void()>& job) {
  // callMutex_ lets one caller through at a time. mutex_ guards only the hand-off to the engine
  // thread.
  std::lock_guard<std::mutex> serial(callMutex_);
  std::unique_lock<std::mutex> lock(mutex_);
  // job_ points at the caller's function, which stays alive because run() returns only after
  // jobDone_, even when the time limit has passed.
  job_ = &job;
  jobDone_ = false;
  jobError_ = nullptr;
  cv_.notify_all();
  auto deadline = std::chrono::steady_clock::now() + options_.callTimeout;
  while (!jobDone_) {
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !jobDone_) {
      // The module has run too long: stop it. The request is repeated until the thread is back
      // in translated code where it can be taken.
      wasm::interruptThread(thread_);
      // Example: with the two-minute default, the first interrupt comes after two minutes and
      // repeats every 50 ms until the job ends.
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    }
  }
  job_ = nullptr;
  std::exception_ptr error = jobError_;
  jobError_ = nullptr;
  lock.unlock();
  // An exception thrown by the job reaches the calling thread here.
  if (error) std::rethrow_exception(error);
}

PdfEngine::Document PdfEngine::openDocument(const std::string& enginePath) {
  Document document = 0;
  run([&] {
    Sandbox* sb = sandbox_.get();
    Z_pdfium_instance_t* inst = sb->instance();
    // The path is copied with its terminating NUL, so "/doc/document.pdf" takes 18 bytes of module
    // memory.
    const std::uint32_t length = static_cast<std::uint32_t>(enginePath.size() + 1);
    const std::uint32_t path = guarded([&] { return Z_pdfiumZ_malloc(inst, length); });
    // The bounds check keeps the memcpy inside the sandbox's memory.
    if (path == 0 || !sb->inBounds(path, length)) throw EngineError("PDF engine is out of memory");
    std::memcpy(sb->at(path), enginePath.c_str(), length);
    document = guarded([&] { return Z_pdfiumZ_FPDF_LoadDocument(inst, path, 0); });
    // The copy is freed whatever the load returned.
    guarded([&] { Z_pdfiumZ_free(inst, path); });
    if (document == 0) {
      // The error code is read right after the failed load, before any other call into the module.
      const std::uint32_t code = guarded([&] { return Z_pdfiumZ_FPDF_GetLastError(inst); });
      throw EngineError(pdfiumErrorText(code));
    }
  });
  return document;
}

PdfEngine::Document PdfEngine::openMemoryDocument(std::shared_ptr<const host::MemoryFile> file) {
  // The file is added on the engine thread, to the sandbox's own table, and stays reachable as
  // long as that table.
  run([&] { sandbox_->mounts().addMemoryFile(kDocumentEnginePath, std::move(file)); });
  return openDocument(kDocumentEnginePath);
}

int PdfEngine::pageCount(Document document) {
  int count = 0;
  run([&] {
    Z_pdfium_instance_t* inst = sandbox_->instance();
    count = static_cast<int>(guarded([&] { return Z_pdfiumZ_FPDF_GetPageCount(inst, document); }));
  });
  // A negative count from the module is an error, not a page count.
  if (count < 0) throw EngineError("unexpected error");
  return count;
}

RenderedPage PdfEngine::renderPage(Document document, int pageIndex, int dpi) {
  std::uint32_t bitmap = 0;
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  run([&] {
    Sandbox* sb = sandbox_.get();
    Z_pdfium_instance_t* inst = sb->instance();
    // A negative index is refused before the cast to an unsigned value would turn it into a huge
    // one.
    if (pageIndex < 0) throw EngineError(pdfiumErrorText(6));
    const std::uint32_t page = guarded([&] {
      return Z_pdfiumZ_FPDF_LoadPage(inst, document, static_cast<std::uint32_t>(pageIndex));
    });
    if (page == 0) throw EngineError(pdfiumErrorText(6));

    const double pointsWide = guarded([&] { return Z_pdfiumZ_FPDF_GetPageWidth(inst, page); });
    const double pointsHigh = guarded([&] { return Z_pdfiumZ_FPDF_GetPageHeight(inst, page); });
    // Example: a 612 × 792 point page at 150 dpi gives 1275 × 1650 pixels.
    const double w = std::ceil(pointsWide * dpi / 72.0);
    const double h = std::ceil(pointsHigh * dpi / 72.0);
    auto closePage = [&] { guarded([&] { Z_pdfiumZ_FPDF_ClosePage(inst, page); }); };
    // The negated test also rejects a NaN size.
    if (!(w >= 1 && h >= 1)) {
      closePage();
      throw EngineError("page has no area");
    }
    // At 4 bytes per pixel the bitmap must fit within the memory limit, and each side is capped at
    // 65535, which also keeps the int conversions in range.
    if (w * h * 4.0 > static_cast<double>(options_.memoryLimitBytes) || w > 65535 || h > 65535) {
      closePage();
      throw EngineError("page is too large to render (" + std::to_string(static_cast<long long>(w)) + " x " +
                        std::to_string(static_cast<long long>(h)) + " pixels)");
    }
    width = static_cast<int>(w);
    height = static_cast<int>(h);

    const bool transparent = guarded([&] { return Z_pdfiumZ_FPDFPage_HasTransparency(inst, page); }) != 0;
    bitmap = guarded([&] {
      // The last argument asks for an alpha channel.
      return Z_pdfiumZ_FPDFBitmap_Create(inst, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 1);
    });
    if (bitmap == 0) {
      closePage();
      throw EngineError("could not allocate a " + std::to_string(width) + " x " + std::to_string(height) + " bitmap");
    }
    // The background is filled first, because rendering only draws over it.
    guarded([&] {
      Z_pdfiumZ_FPDFBitmap_FillRect(inst, bitmap, 0, 0, static_cast<std::uint32_t>(width),
                                    static_cast<std::uint32_t>(height), transparent ? kTransparentBlack : kOpaqueWhite);
    });
    guarded([&] {
      Z_pdfiumZ_FPDF_RenderPageBitmap(inst, bitmap, page, 0, 0, static_cast<std::uint32_t>(width),
                                      static_cast<std::uint32_t>(height), 0, kRenderReverseByteOrder);
    });
    // The page can be closed once the bitmap holds its raster.
    closePage();
    const std::uint32_t buffer = guarded([&] { return Z_pdfiumZ_FPDFBitmap_GetBuffer(inst, bitmap); });
    stride = static_cast<int>(guarded([&] { return Z_pdfiumZ_FPDFBitmap_GetStride(inst, bitmap); }));
    // The host reads the pixels directly, so all of stride × height bytes, computed in 64 bits,
    // must lie in sandbox memory. bitmap is reset so nothing is handed on.
    if (buffer == 0 || stride < width * 4 ||
        !sb->inBounds(buffer, static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height))) {
      guarded([&] { Z_pdfiumZ_FPDFBitmap_Destroy(inst, bitmap); });
      bitmap = 0;
      throw EngineError("PDF engine returned an invalid bitmap");
    }
    // A host pointer into the module's linear memory, meaningful only while the bitmap lives.
    pixels = sb->at(buffer);
  });
  // If the job threw, run() has already rethrown, so a page is built only after a successful
  // render.
  return RenderedPage(this, bitmap, pixels, width, height, stride);
}

void PdfEngine::closeDocument(Document document) {
  run([&] {
    Z_pdfium_instance_t* inst = sandbox_->instance();
    guarded([&] { Z_pdfiumZ_FPDF_CloseDocument(inst, document); });
  });
}

void PdfEngine::destroyBitmap(std::uint32_t bitmap) noexcept {
  // Called from RenderedPage's destructor, so every error is swallowed, including a stopped
  // engine's EngineError.
  try {
    run([&] {
      Z_pdfium_instance_t* inst = sandbox_->instance();
      guarded([&] { Z_pdfiumZ_FPDFBitmap_Destroy(inst, bitmap); });
    });
  } catch (...) {
    // A stopped engine keeps its bitmap; the memory goes with the engine.
  }
}

}  // namespace quillan::pdf
