// Faults inside the engine stop only that engine: a trap (a wild pointer handed to PDFium, so the
// translated code faults in its linear memory), recursion that exhausts the engine thread's stack
// and a render past its time limit. The process goes
// on, the stopped engine says why, and a fresh engine renders the next page. On Windows this is the
// path where a fault is redirected to a landing function and jumps back without unwinding.
#include "pdf_engine.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "pdf_fixtures.h"
#include "wasm_rt_thread.h"
#include "wasm_runtime.h"

namespace quillan::pdf {
namespace {

using namespace std::chrono_literals;
using quillan::testing::buildPdf;
using quillan::testing::TempFolder;
using quillan::testing::writeFile;

// One folder mounted at /docs, so the same engine paths work on every platform.
EngineOptions docsOptions(const TempFolder& tmp) {
  EngineOptions options;
  options.mounts = {Mount{"/docs", tmp.path().string()}};
  return options;
}

std::string engineError(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "(no error)";
}

// Opens /docs/<name> in a fresh engine and renders its first page.
int renderFirstPage(const TempFolder& tmp, const std::string& name) {
  PdfEngine engine(docsOptions(tmp));
  const auto doc = engine.openDocument("/docs/" + name);
  const RenderedPage page = engine.renderPage(doc, 0, 72);
  const int width = page.width();
  engine.closeDocument(doc);
  return width;
}

class EngineFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(tmp / "letter.pdf", buildPdf({quillan::testing::textPage(612, 792, "Next")}));
  }
  TempFolder tmp;
};

TEST_F(EngineFaults, AWildPointerTrapsOnlyThatEngine) {
  // Document handles are addresses inside the engine: far past its memory, each of these makes
  // PDFium read where nothing is mapped. The first call that faults stops the engine.
  for (std::uint32_t wild : {0xFFFFFF00u, 0x7FFFFFF0u}) {
    PdfEngine engine(docsOptions(tmp));
    const std::string error = engineError([&] { engine.pageCount(wild); });
    EXPECT_EQ(error, "PDF engine stopped: out of bounds memory access");
    EXPECT_FALSE(engine.healthy());
    // The stopped engine refuses further work with the same reason instead of running again.
    EXPECT_EQ(engineError([&] { engine.openDocument("/docs/letter.pdf"); }), error);
  }
  EXPECT_EQ(renderFirstPage(tmp, "letter.pdf"), 612);
}

// A page tree nested `levels` deep with one page at the bottom. PDFium walks such a tree
// recursively: without /Count when it counts the pages (at open), with it when it looks for a page
// (at render).
std::string nestedPageTree(int levels, bool counted) {
  std::string pdf = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n";
  for (int i = 0; i < levels; ++i) {
    pdf += std::to_string(2 + i) + " 0 obj << /Type /Pages /Kids [" + std::to_string(3 + i) + " 0 R]" +
           (counted ? " /Count 1" : "") + " >> endobj\n";
  }
  pdf += std::to_string(2 + levels) + " 0 obj << /Type /Page /MediaBox [0 0 612 792] >> endobj\n";
  return pdf + "trailer << /Root 1 0 R >>\n%%EOF\n";
}

TEST_F(EngineFaults, RecursionThatExhaustsTheStackTrapsOnlyThatEngine) {
  writeFile(tmp / "deep-open.pdf", nestedPageTree(1000, false));
  writeFile(tmp / "deep-render.pdf", nestedPageTree(1000, true));
  EngineOptions small = docsOptions(tmp);
  small.stackBytes = wasm::kStackReserve + (32u << 10);
  const std::string exhausted = "PDF engine stopped: call stack exhausted";
  for (int round = 0; round < 2; ++round) {
    {
      PdfEngine engine(small);
      EXPECT_EQ(engineError([&] { engine.openDocument("/docs/deep-open.pdf"); }), exhausted);
      EXPECT_FALSE(engine.healthy());
    }
    {
      PdfEngine engine(small);
      const auto doc = engine.openDocument("/docs/deep-render.pdf");
      EXPECT_EQ(engine.pageCount(doc), 1);
      EXPECT_EQ(engineError([&] { engine.renderPage(doc, 0, 72); }), exhausted);
      EXPECT_FALSE(engine.healthy());
    }
  }
  // The same files are fine on an engine with the usual stack, and so is the next document.
  {
    PdfEngine engine(docsOptions(tmp));
    for (const char* name : {"/docs/deep-open.pdf", "/docs/deep-render.pdf"}) {
      const auto doc = engine.openDocument(name);
      EXPECT_EQ(engine.pageCount(doc), 1) << name;
      EXPECT_EQ(engine.renderPage(doc, 0, 72).width(), 612) << name;
      engine.closeDocument(doc);
    }
  }
  EXPECT_EQ(renderFirstPage(tmp, "letter.pdf"), 612);
}

TEST_F(EngineFaults, ARenderPastItsTimeLimitStopsOnlyThatEngine) {
  writeFile(tmp / "noise.pdf", buildPdf({quillan::testing::noisePage(1440, 1440, 2400, 2400, 120, 7)}));
  for (int round = 0; round < 3; ++round) {
    PdfEngine slow(docsOptions(tmp));
    const auto doc = slow.openDocument("/docs/noise.pdf");
    slow.setCallTimeout(5ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(engineError([&] { slow.renderPage(doc, 0, 144); }), "PDF engine stopped: time limit exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(slow.healthy());
  }
  EXPECT_EQ(renderFirstPage(tmp, "letter.pdf"), 612);
}

TEST_F(EngineFaults, EnginesOnSeveralThreadsKeepTheirOwnCallDepth) {
  // Two engines render at once while a third keeps trapping. Where call depth is counted, one
  // counter for all threads loses updates between the renders and is put back by each trap to the
  // value it had when that call began: sooner or later a render trips the depth limit.
  writeFile(tmp / "two.pdf", buildPdf({quillan::testing::noisePage(612, 792, 900, 1100, 100, 5),
                                        quillan::testing::textPage(300, 300, "B")}));
  std::atomic<bool> stop{false};
  std::thread trapper([&] {
    while (!stop.load()) {
      PdfEngine engine(docsOptions(tmp));
      engineError([&] { engine.pageCount(0xFFFFFF00u); });
    }
  });
  std::vector<std::thread> renderers;
  std::atomic<int> rendered{0};
  std::mutex errorsMutex;
  std::vector<std::string> errors;
  for (int t = 0; t < 2; ++t) {
    renderers.emplace_back([&] {
      try {
        PdfEngine engine(docsOptions(tmp));
        const auto doc = engine.openDocument("/docs/two.pdf");
        for (int i = 0; i < 30; ++i) {
          const RenderedPage page = engine.renderPage(doc, i % 2, 72);
          if (page.width() == (i % 2 == 0 ? 612 : 300)) ++rendered;
        }
        engine.closeDocument(doc);
      } catch (const EngineError& e) {
        std::lock_guard<std::mutex> lock(errorsMutex);
        errors.push_back(e.what());
      }
    });
  }
  for (std::thread& th : renderers) th.join();
  stop = true;
  trapper.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(rendered.load(), 60);
}

#if defined(WASM_RT_USE_STACK_DEPTH_COUNT) && WASM_RT_USE_STACK_DEPTH_COUNT
// What a translated function does on entry and exit (wasm2c's FUNC_PROLOGUE and FUNC_EPILOGUE as
// wasm_rt_thread.h makes them), with a frame far larger than any translated function has.
std::atomic<int> gDeepest{0};
int largeFrames(int depth) {
  if (++wasm_rt_call_stack_depth > WASM_RT_MAX_CALL_STACK_DEPTH) wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
  volatile char frame[16384];
  frame[0] = static_cast<char>(depth);
  frame[sizeof frame - 1] = static_cast<char>(depth);
  gDeepest = depth;
  const int result = largeFrames(depth + 1) + frame[0] + frame[sizeof frame - 1];
  --wasm_rt_call_stack_depth;
  return result;
}

TEST(WasmCallDepth, TheThreadsStackNotACountBoundsTheDepth) {
  // 4 MiB hold some 250 of these frames: the check stops the recursion there, long before any
  // count would, and before the system's own overflow.
  struct Outcome {
    int code = -1;
    std::uint32_t depthAfter = 99;
  };
  for (int round = 0; round < 2; ++round) {
    Outcome outcome;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 4u << 20,
        [](void* p) -> unsigned {
          auto* out = static_cast<Outcome*>(p);
          wasm::ThreadScope scope;
          out->code = wasm::callTrapped([](void*) { largeFrames(0); }, nullptr);
          out->depthAfter = wasm_rt_call_stack_depth;
          return 0;
        },
        &outcome, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(outcome.code, WASM_RT_TRAP_EXHAUSTION);
    EXPECT_EQ(outcome.depthAfter, 0u);
    EXPECT_GT(gDeepest.load(), 200);
    EXPECT_LT(gDeepest.load(), 256);
  }
}

// What every translated function does on entry and exit where depth is counted.
int countedRecursion(int depth) {
  if (++wasm_rt_call_stack_depth > 10000) wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
  volatile int keep = depth;
  const int result = countedRecursion(depth + 1) + keep;
  --wasm_rt_call_stack_depth;
  return result;
}

TEST(WasmCallDepth, ExhaustionTrapsAndTheCountIsPerThreadAndRestored) {
  wasm::ThreadScope mainScope;
  int code = -1;
  std::uint32_t after = 99;
  std::thread worker([&] {
    wasm::ThreadScope scope;
    code = wasm::callTrapped([](void*) { countedRecursion(0); }, nullptr);
    after = wasm_rt_call_stack_depth;
  });
  worker.join();
  EXPECT_EQ(code, WASM_RT_TRAP_EXHAUSTION);
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(wasm_rt_call_stack_depth, 0u);  // this thread's count never moved
}
#endif

}  // namespace
}  // namespace quillan::pdf
