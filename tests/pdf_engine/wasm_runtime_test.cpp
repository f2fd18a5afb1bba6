// Our wasm-rt runtime: traps per thread, memories that release their reservation, stack
// exhaustion as a trap, and a fault handler that leaves faults outside translated code to whoever
// handled them before.
#include "wasm_runtime.h"

#include <wasm-rt.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace quillan::pdf::wasm {
namespace {

struct MemoryProbe {
  wasm_rt_memory_t memory{};
  std::uint64_t offset = 0;
  volatile std::uint8_t value = 0;
};

void allocate(void* p) {
  auto* probe = static_cast<MemoryProbe*>(p);
  wasm_rt_allocate_memory(&probe->memory, 1, 10);
}

void readAt(void* p) {
  auto* probe = static_cast<MemoryProbe*>(p);
  probe->value = probe->memory.data[probe->offset];
}

void writeAt(void* p) {
  auto* probe = static_cast<MemoryProbe*>(p);
  probe->memory.data[probe->offset] = 7;
}

void trapDivide(void*) { wasm_rt_trap(WASM_RT_TRAP_DIV_BY_ZERO); }

// Leaves a kilobyte of junk just below the caller's stack pointer, where a stale return address
// would otherwise be.
__attribute__((noinline)) void scribbleBelowTheStack() {
  volatile unsigned char junk[1024];
  for (unsigned char& byte : const_cast<unsigned char(&)[1024]>(junk)) byte = 0x41;
}

// A fault with junk below the stack pointer: nothing on the way back may depend on what lies there
// (a jump that walks the stack from the redirected fault would find no valid return address).
void readAtAfterJunk(void* p) {
  scribbleBelowTheStack();
  readAt(p);
}

int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}

void overflowStack(void*) { recurse(0); }

std::uintptr_t frameHere() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// Goes down the stack to just below the thread's floor and starts a host import there.
__attribute__((noinline)) int importBelowTheFloor(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (frameHere() < stackFloor()) {
    enterHost();
    leaveHost();
    return -1;
  }
  return importBelowTheFloor(depth + 1) + frame[0];
}

std::uint64_t virtualMemoryKb() {
#ifdef _WIN32
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return (status.ullTotalVirtual - status.ullAvailVirtual) >> 10;
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7));
  }
  return 0;
#endif
}

TEST(WasmRuntime, OutOfBoundsAccessTrapsAndInBoundsWorks) {
  ThreadScope scope;
  MemoryProbe probe;
  ASSERT_EQ(callTrapped(allocate, &probe), 0);
  ASSERT_EQ(probe.memory.size, 65536u);

  probe.offset = 65535;
  EXPECT_EQ(callTrapped(writeAt, &probe), 0);
  EXPECT_EQ(callTrapped(readAt, &probe), 0);
  EXPECT_EQ(probe.value, 7);

  // Just past the end, far past it (a 32-bit index plus a large offset), and after a trap the
  // thread can trap again: the fault signal is unblocked.
  for (std::uint64_t offset : {65536ull, 4ull << 30, (8ull << 30) - 1}) {
    probe.offset = offset;
    EXPECT_EQ(callTrapped(readAt, &probe), WASM_RT_TRAP_OOB) << offset;
    EXPECT_EQ(callTrapped(writeAt, &probe), WASM_RT_TRAP_OOB) << offset;
  }

  // Growing makes the next page usable, up to the maximum.
  EXPECT_EQ(wasm_rt_grow_memory(&probe.memory, 1), 1u);
  probe.offset = 65536 + 100;
  EXPECT_EQ(callTrapped(writeAt, &probe), 0);
  EXPECT_EQ(wasm_rt_grow_memory(&probe.memory, 100), UINT32_MAX);
  wasm_rt_free_memory(&probe.memory);
}

TEST(WasmRuntime, AFaultJumpsBackWhateverLiesBelowTheStack) {
  ThreadScope scope;
  MemoryProbe probe;
  ASSERT_EQ(callTrapped(allocate, &probe), 0);
  for (std::uint64_t offset : {65536ull, 1ull << 32}) {
    probe.offset = offset;
    EXPECT_EQ(callTrapped(readAtAfterJunk, &probe), WASM_RT_TRAP_OOB) << offset;
  }
  probe.offset = 10;
  EXPECT_EQ(callTrapped(readAtAfterJunk, &probe), 0);
  wasm_rt_free_memory(&probe.memory);
}

TEST(WasmRuntime, ExplicitTrapsCarryTheirCode) {
  ThreadScope scope;
  EXPECT_EQ(callTrapped(trapDivide, nullptr), WASM_RT_TRAP_DIV_BY_ZERO);
  EXPECT_EQ(trapText(WASM_RT_TRAP_DIV_BY_ZERO), "integer divide by zero");
  EXPECT_EQ(trapText(kTrapInterrupted), "time limit exceeded");
}

// A real overflow of the thread's stack, past every check (on Windows the system's stack-overflow
// exception, elsewhere a fault on the stack guard).
TEST(WasmRuntime, StackExhaustionOnAnyThreadIsATrap) {
  // The alternate signal stack is set up per thread, not only for the first one; the stack guard
  // an overflow used up is back for the next one on the same thread.
  for (int i = 0; i < 3; ++i) {
    int first = -1;
    int second = -1;
    int after = -1;
    std::thread worker([&] {
      ThreadScope scope;
      first = callTrapped(overflowStack, nullptr);
      second = callTrapped(overflowStack, nullptr);
      after = callTrapped(trapDivide, nullptr);
    });
    worker.join();
    EXPECT_EQ(first, WASM_RT_TRAP_EXHAUSTION);
    EXPECT_EQ(second, WASM_RT_TRAP_EXHAUSTION);
    EXPECT_EQ(after, WASM_RT_TRAP_DIV_BY_ZERO);
  }
}

TEST(WasmRuntime, HostImportsDoNotStartBelowTheStackFloor) {
  std::thread worker([] {
    EXPECT_EQ(stackFloor(), 0u);
    {
      ThreadScope scope;
      ASSERT_NE(stackFloor(), 0u);
      EXPECT_GT(frameHere(), stackFloor());
      EXPECT_LT(frameHere() - stackFloor(), std::uintptr_t{64} << 20);
      // Above the floor an import runs; below it the call traps before the import starts.
      EXPECT_EQ(callTrapped([](void*) { enterHost(); leaveHost(); }, nullptr), 0);
      EXPECT_EQ(callTrapped([](void*) { importBelowTheFloor(0); }, nullptr), WASM_RT_TRAP_EXHAUSTION);
      EXPECT_EQ(callTrapped([](void*) { enterHost(); leaveHost(); }, nullptr), 0);
    }
    EXPECT_EQ(stackFloor(), 0u);
  });
  worker.join();
}

TEST(WasmRuntime, TrapsStayOnTheirThread) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ThreadScope scope;
      MemoryProbe probe;
      if (callTrapped(allocate, &probe) != 0) return;
      for (int i = 0; i < 200; ++i) {
        probe.offset = (i + t) % 2 == 0 ? 10 : 70000;
        const int code = callTrapped(writeAt, &probe);
        if (code != (probe.offset == 10 ? 0 : WASM_RT_TRAP_OOB)) return;
      }
      wasm_rt_free_memory(&probe.memory);
      ++good;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(good.load(), 4);
}

TEST(WasmRuntime, FreeingAMemoryReleasesItsReservation) {
  ThreadScope scope;
  const std::uint64_t before = virtualMemoryKb();
  for (int i = 0; i < 64; ++i) {
    MemoryProbe probes[2];
    ASSERT_EQ(callTrapped(allocate, &probes[0]), 0);
    ASSERT_EQ(callTrapped(allocate, &probes[1]), 0);
    wasm_rt_free_memory(&probes[0].memory);
    wasm_rt_free_memory(&probes[1].memory);
  }
  // One reservation may be kept for reuse; 128 leaked ones would be a terabyte of address space.
  EXPECT_LT(virtualMemoryKb(), before + ((reservationBytes() + (1ull << 30)) >> 10));
}

TEST(WasmRuntime, AReusedMemoryStartsZeroedAndBounded) {
  ThreadScope scope;
  MemoryProbe first;
  ASSERT_EQ(callTrapped(allocate, &first), 0);
  ASSERT_NE(wasm_rt_grow_memory(&first.memory, 3), UINT32_MAX);
  std::memset(first.memory.data, 0xAB, first.memory.size);
  wasm_rt_free_memory(&first.memory);

  MemoryProbe second;
  ASSERT_EQ(callTrapped(allocate, &second), 0);
  ASSERT_EQ(second.memory.size, 65536u);
  for (std::uint32_t i = 0; i < second.memory.size; ++i) ASSERT_EQ(second.memory.data[i], 0) << i;
  // The pages the earlier memory had grown into are out of bounds again, and zero once grown into.
  second.offset = 65536 + 10;
  EXPECT_EQ(callTrapped(readAt, &second), WASM_RT_TRAP_OOB);
  ASSERT_NE(wasm_rt_grow_memory(&second.memory, 3), UINT32_MAX);
  for (std::uint32_t i = 0; i < second.memory.size; ++i) ASSERT_EQ(second.memory.data[i], 0) << i;
  wasm_rt_free_memory(&second.memory);
}

TEST(WasmRuntime, FunctionTypesAreInterned) {
  const std::uint32_t a = wasm_rt_register_func_type(2, 1, WASM_RT_I32, WASM_RT_F64, WASM_RT_I64);
  const std::uint32_t b = wasm_rt_register_func_type(2, 1, WASM_RT_I32, WASM_RT_F64, WASM_RT_I64);
  const std::uint32_t c = wasm_rt_register_func_type(2, 1, WASM_RT_I32, WASM_RT_F32, WASM_RT_I64);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, 0u);
}

#ifdef _WIN32
// Stands in for whatever handles faults after the runtime (a crash reporter, the system): it
// ends the faulting thread with a code the test can see.
std::atomic<int> gFaultsPassedOn{0};

void endFaultingThread() { ExitThread(42); }

LONG CALLBACK catchFaultsLast(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  ++gFaultsPassedOn;
  info->ContextRecord->Rip = reinterpret_cast<DWORD64>(&endFaultingThread);
  info->ContextRecord->Rsp = (info->ContextRecord->Rsp & ~static_cast<DWORD64>(15)) - 8;
  return EXCEPTION_CONTINUE_EXECUTION;
}

DWORD WINAPI faultOutsideTranslatedCode(void* withScope) {
  if (withScope != nullptr) {
    ThreadScope scope;
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}

TEST(WasmRuntime, FaultsOutsideTranslatedCodeGoToTheNextHandler) {
  initRuntime();
  void* handler = AddVectoredExceptionHandler(0, catchFaultsLast);
  ASSERT_NE(handler, nullptr);
  // A thread that never ran translated code, and one prepared for it but not running it now.
  for (void* withScope : {static_cast<void*>(nullptr), reinterpret_cast<void*>(1)}) {
    const int before = gFaultsPassedOn.load();
    HANDLE thread = CreateThread(nullptr, 0, faultOutsideTranslatedCode, withScope, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(gFaultsPassedOn.load(), before + 1);
  }
  RemoveVectoredExceptionHandler(handler);
}
#else
void exitFromHandler(int) { _exit(42); }

TEST(WasmRuntimeDeathTest, FaultsOutsideTranslatedCodeGoToThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGSEGV, exitFromHandler);
        initRuntime();
        ThreadScope scope;
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      },
      ::testing::ExitedWithCode(42), "");
}

TEST(WasmRuntimeDeathTest, FaultsOutsideTranslatedCodeStillCrashWithoutAHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        initRuntime();
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}
#endif

}  // namespace
}  // namespace quillan::pdf::wasm
