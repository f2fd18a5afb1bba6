// Our implementation of the runtime interface in wasm-rt.h (see wasm_runtime.h for the model).
// Written for this program rather than taken from wabt's sample runtime, which keeps the trap
// target in process-wide globals, sets the alternate signal stack up for the first thread only and
// never gives a memory's address reservation back.
//
// POSIX: faults arrive as SIGSEGV/SIGBUS on an alternate signal stack and unwind with siglongjmp;
// an interrupt is a real-time signal. Windows: a vectored exception handler redirects the faulting
// thread to a landing function that jumps back to callTrapped() with the compiler's builtin jump
// (no unwinding: see jumpBack); an interrupt suspends the thread and redirects it the same way;
// stack exhaustion is caught on entry to each translated function, by comparing the stack pointer
// with the thread's stack floor (wasm_rt_thread.h), and the system's stack-overflow exception is a
// trap as well should it still come.
#include "wasm_runtime.h"

#include "wasm_rt_thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <malloc.h>
#include <windows.h>
#else
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#if !WASM_RT_MEMCHECK_SIGNAL_HANDLER
#error "the runtime expects the translated code to rely on guard regions for memory checks"
#endif

#if WASM_RT_USE_STACK_DEPTH_COUNT
// Where each thread's call depth and stack floor are (see wasm_rt_thread.h); the guards themselves
// live in the threads' trap state.
extern "C" {
unsigned long quillan_wasm_guard_slot = TLS_OUT_OF_INDEXES;
}
#endif

namespace quillan::pdf::wasm {
namespace {

constexpr std::uint64_t kPageSize = 65536;
// A wasm32 address is a 32-bit index plus a 32-bit constant offset, so no access can reach past
// 8 GiB from the start of the memory.
constexpr std::uint64_t kReservation = 8ull << 30;
constexpr std::size_t kMaxMemories = 256;

#ifdef _WIN32
using TrapBuffer = JumpBuffer;
#define QUILLAN_SETJMP(buf) QUILLAN_WASM_SETJMP(buf)
#define QUILLAN_LONGJMP(buf) jumpBack(buf)
#define QUILLAN_TLS thread_local
#else
using TrapBuffer = sigjmp_buf;
#define QUILLAN_SETJMP(buf) sigsetjmp(buf, 0)
#define QUILLAN_LONGJMP(buf) siglongjmp(buf, 1)
#define QUILLAN_TLS __attribute__((tls_model("initial-exec"))) thread_local
#endif

// Per-thread trap state. Plain data with constant initialisation so fault handlers can read it.
struct ThreadState {
  TrapBuffer* target;          // where a trap unwinds to; null outside callTrapped
  int depth;                   // callTrapped nesting on this thread
  int hostDepth;               // >0 while a host import runs
  volatile sig_atomic_t interruptPending;
  volatile int trapCode;       // the trap being taken (set before jumping back)
  std::uintptr_t stackLow;     // lowest usable stack address (0: unknown)
  std::uintptr_t stackGuard;   // size of the guard area below stackLow
  std::uintptr_t stackFloor;   // stackLow + kStackReserve: nothing starts below it (0: unknown)
  volatile int overflowed;     // the trap being taken is the system's stack-overflow exception
#if WASM_RT_USE_STACK_DEPTH_COUNT
  quillan_wasm_stack_guard guard;  // what translated code checks on entry: depth and stackFloor
#endif
};

#if WASM_RT_USE_STACK_DEPTH_COUNT
QUILLAN_TLS ThreadState tState = {nullptr, 0, 0, 0, 0, 0, 0, 0, 0, {0, 0}};
#else
QUILLAN_TLS ThreadState tState = {nullptr, 0, 0, 0, 0, 0, 0, 0, 0};
#endif

// Where the calling function's frame is: near enough the stack pointer for comparing with a floor
// that keeps kStackReserve free below it.
__attribute__((always_inline)) inline std::uintptr_t stackHere() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// kStackReserve above the stack's lowest address, or above the lowest address of the part the
// thread may use when that is less than the whole (0: no floor known).
std::uintptr_t stackFloorFor(std::uintptr_t stackLow, std::uintptr_t here, std::size_t stackBytes) {
  std::uintptr_t low = stackLow;
  if (stackBytes != 0 && here > stackBytes && here - stackBytes > low) low = here - stackBytes;
  return low != 0 ? low + kStackReserve : 0;
}

// Address ranges of all live linear memories, readable from a fault handler without locks.
struct MemorySlot {
  std::atomic<std::uintptr_t> base{0};
};
MemorySlot gMemories[kMaxMemories];

std::once_flag gInitOnce;
std::atomic<bool> gInitialized{false};

bool inLinearMemory(std::uintptr_t addr) {
  for (const MemorySlot& slot : gMemories) {
    const std::uintptr_t base = slot.base.load(std::memory_order_acquire);
    if (base != 0 && addr >= base && addr - base < kReservation) return true;
  }
  return false;
}

[[noreturn]] void unwind(int code) {
  tState.trapCode = code;
  QUILLAN_LONGJMP(*tState.target);
}

bool registerMemory(std::uintptr_t base) {
  for (MemorySlot& slot : gMemories) {
    std::uintptr_t expected = 0;
    if (slot.base.compare_exchange_strong(expected, base, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void unregisterMemory(std::uintptr_t base) {
  for (MemorySlot& slot : gMemories) {
    std::uintptr_t expected = base;
    if (slot.base.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  }
}

// ---- address space -------------------------------------------------------------------------------

#ifdef _WIN32

void* reserveSpace() { return VirtualAlloc(nullptr, kReservation, MEM_RESERVE, PAGE_NOACCESS); }
void releaseSpace(void* base) { VirtualFree(base, 0, MEM_RELEASE); }
bool openPages(std::uint8_t* start, std::uint64_t bytes) {
  return bytes == 0 || VirtualAlloc(start, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}
bool closePages(std::uint8_t* start, std::uint64_t bytes) {
  DWORD old = 0;
  return bytes == 0 || VirtualProtect(start, bytes, PAGE_NOACCESS, &old) != 0;
}
// Gives pages back to the system and makes them inaccessible; they read as zero when opened again.
void dropPages(std::uint8_t* start, std::uint64_t bytes) {
  if (bytes != 0) VirtualFree(start, bytes, MEM_DECOMMIT);
}
void prefault(std::uint8_t*, std::uint64_t) {}

#else

void* reserveSpace() {
  void* base = mmap(nullptr, kReservation, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return base == MAP_FAILED ? nullptr : base;
}
void releaseSpace(void* base) { munmap(base, kReservation); }
bool openPages(std::uint8_t* start, std::uint64_t bytes) {
  return bytes == 0 || mprotect(start, bytes, PROT_READ | PROT_WRITE) == 0;
}
bool closePages(std::uint8_t* start, std::uint64_t bytes) { return bytes == 0 || mprotect(start, bytes, PROT_NONE) == 0; }
void dropPages(std::uint8_t* start, std::uint64_t bytes) {
  if (bytes == 0) return;
  madvise(start, bytes, MADV_DONTNEED);
  mprotect(start, bytes, PROT_NONE);
}
// Makes pages resident in one go: faulting them in one by one costs far more.
void prefault(std::uint8_t* start, std::uint64_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (bytes != 0) madvise(start, bytes, MADV_POPULATE_WRITE);  // best effort; older kernels refuse it
#else
  (void)start;
  (void)bytes;
#endif
}

#endif

// One released reservation is kept for the next memory, its pages cleared but still resident:
// first touches of fresh pages are what makes a new instance slow, much more than clearing.
// Invariant: every byte of the kept reservation is zero and all of it is inaccessible.
constexpr std::uint64_t kRecycleLimit = 256ull << 20;
std::mutex gRecycleMutex;
void* gRecycled = nullptr;

bool recycleReservation(std::uint8_t* base, std::uint64_t usedBytes) {
  std::lock_guard<std::mutex> lock(gRecycleMutex);
  if (gRecycled != nullptr) return false;
  const std::uint64_t kept = std::min(usedBytes, kRecycleLimit);
  std::memset(base, 0, kept);
  dropPages(base + kept, usedBytes - kept);
  if (!closePages(base, kept)) return false;
  gRecycled = base;
  return true;
}

void* takeRecycledReservation() {
  std::lock_guard<std::mutex> lock(gRecycleMutex);
  void* base = gRecycled;
  gRecycled = nullptr;
  return base;
}

// ---- faults and interrupts -------------------------------------------------------------------------

#ifdef _WIN32

// Where a redirected thread continues, as if the faulting instruction had called it with the jump
// buffer as its argument. It touches neither the stack nor thread-local storage (the stack may be
// misaligned, the thread may have stopped anywhere in translated code): the builtin jump only
// reloads the frame and stack pointers and the resume address that callTrapped saved.
[[noreturn]] __attribute__((noinline)) void landing(TrapBuffer* target) { QUILLAN_LONGJMP(*target); }

// The trap code is stored before the thread is redirected; the jump itself carries none.
void redirectToTrap(CONTEXT* context, ThreadState* ts, int code) {
  ts->trapCode = code;
  const DWORD64 sp = context->Rsp - 8;
  // A return address into the stopped code, so the frame looks like an ordinary call to anyone
  // who walks the stack (a debugger, a crash reporter). Windows x64 keeps nothing below the stack
  // pointer, so the slot is free.
  *reinterpret_cast<DWORD64*>(sp) = context->Rip;
  context->Rsp = sp;
  context->Rcx = reinterpret_cast<DWORD64>(ts->target);
  context->Rip = reinterpret_cast<DWORD64>(&landing);
}

// Every thread's faults come through the handler, also threads that never ran translated code.
// thread_local (emulated on mingw-w64) would allocate its storage on such a thread's first use,
// inside the handler, maybe while the fault left the heap's lock taken; the handler looks the
// thread's state up in a system TLS slot instead, which ThreadScope fills and which never
// allocates.
DWORD gStateSlot = TLS_OUT_OF_INDEXES;

//
// A stack overflow is claimed like a fault when it comes from translated code: the system has
// already turned the stack's guard page into an ordinary one to let the handler run, and
// callTrapped puts a guard page back (_resetstkoflw) once the thread is high on its stack again.
// Inside a host import it is not claimed (the import may hold a lock a jump would leave taken);
// imports start only above the stack floor, so one never gets there.
LONG CALLBACK onException(EXCEPTION_POINTERS* info) {
  if (gStateSlot == TLS_OUT_OF_INDEXES) return EXCEPTION_CONTINUE_SEARCH;
  auto* state = static_cast<ThreadState*>(TlsGetValue(gStateSlot));
  if (state == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  ThreadState& ts = *state;
  if (ts.depth == 0 || ts.target == nullptr || ts.hostDepth != 0) return EXCEPTION_CONTINUE_SEARCH;
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
    ts.overflowed = 1;
    redirectToTrap(info->ContextRecord, &ts, WASM_RT_TRAP_EXHAUSTION);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (!inLinearMemory(static_cast<std::uintptr_t>(record->ExceptionInformation[1]))) return EXCEPTION_CONTINUE_SEARCH;
  redirectToTrap(info->ContextRecord, &ts, WASM_RT_TRAP_OOB);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// The address range of this program's own image (the translated code and the runtime). A thread
// stopped outside it is inside a system library, which may hold a lock that a jump would leave
// taken for good.
struct ImageRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

ImageRange ownImage() {
  ImageRange range;
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&landing), &module)) {
    return range;
  }
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const std::uint8_t*>(module) + dos->e_lfanew);
  range.begin = reinterpret_cast<std::uintptr_t>(module);
  range.end = range.begin + nt->OptionalHeader.SizeOfImage;
  return range;
}

// The trap state of each thread prepared with ThreadScope, so another thread can interrupt it.
std::mutex gThreadsMutex;
std::vector<std::pair<DWORD, ThreadState*>> gThreads;

void installHandlers() {
  gStateSlot = TlsAlloc();
  quillan_wasm_guard_slot = TlsAlloc();
  AddVectoredExceptionHandler(1, onException);
}

bool handlersReady() { return gStateSlot != TLS_OUT_OF_INDEXES && quillan_wasm_guard_slot != TLS_OUT_OF_INDEXES; }
void unblockTrapSignals() {}

#else

// Faults this close below (or inside the lowest part of) a thread's stack count as stack exhaustion.
constexpr std::uintptr_t kStackSlack = 1u << 20;

struct sigaction gPreviousSegv;
struct sigaction gPreviousBus;
struct sigaction gPreviousInterrupt;
int gInterruptSignal = 0;

bool inStackGuard(std::uintptr_t addr) {
  const ThreadState& ts = tState;
  if (ts.stackLow == 0) return false;
  const std::uintptr_t below = ts.stackGuard + kStackSlack;
  const std::uintptr_t lowest = ts.stackLow > below ? ts.stackLow - below : 0;
  return addr >= lowest && addr < ts.stackLow + 64 * 1024;
}

void chain(const struct sigaction& previous, int sig, siginfo_t* info, void* context) {
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (previous.sa_handler == SIG_IGN) {
    return;
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
    return;
  }
  // The default action: restore it and return, so the faulting instruction runs again and the
  // process ends the way it would have without us.
  signal(sig, SIG_DFL);
}

void onFault(int sig, siginfo_t* info, void* context) {
  ThreadState& ts = tState;
  if (ts.depth > 0 && ts.target != nullptr && ts.hostDepth == 0) {
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (inLinearMemory(addr)) unwind(WASM_RT_TRAP_OOB);
    if (inStackGuard(addr)) unwind(WASM_RT_TRAP_EXHAUSTION);
  }
  chain(sig == SIGBUS ? gPreviousBus : gPreviousSegv, sig, info, context);
}

void onInterrupt(int sig, siginfo_t* info, void* context) {
  ThreadState& ts = tState;
  if (ts.depth > 0 && ts.target != nullptr) {
    if (ts.hostDepth == 0) unwind(kTrapInterrupted);
    ts.interruptPending = 1;  // taken at the next host import
    return;
  }
  if (info != nullptr && info->si_code == SI_TKILL && info->si_pid == getpid()) return;  // ours, late
  chain(gPreviousInterrupt, sig, info, context);
}

void installHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = onFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &gPreviousSegv);
  sigaction(SIGBUS, &action, &gPreviousBus);

  // A high real-time signal that nothing else in the program uses.
  gInterruptSignal = SIGRTMAX - 3;
  struct sigaction interrupt;
  std::memset(&interrupt, 0, sizeof interrupt);
  interrupt.sa_sigaction = onInterrupt;
  interrupt.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&interrupt.sa_mask);
  sigaction(gInterruptSignal, &interrupt, &gPreviousInterrupt);
}

bool handlersReady() { return true; }

// After a siglongjmp out of a handler the handled signal is still blocked on this thread.
void unblockTrapSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGSEGV);
  sigaddset(&set, SIGBUS);
  if (gInterruptSignal != 0) sigaddset(&set, gInterruptSignal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

#endif

// Function signatures registered by modules; the index (from 1) is the type id.
std::mutex gTypesMutex;
std::vector<std::vector<int>> gTypes;

}  // namespace

void initRuntime() {
  std::call_once(gInitOnce, [] {
    installHandlers();
    gInitialized.store(true, std::memory_order_release);
  });
}

bool runtimeReady() {
  initRuntime();
  return handlersReady();
}

std::string trapText(int code) {
  switch (code) {
    case kTrapOutOfMemory: return "out of memory";
    case kTrapInterrupted: return "time limit exceeded";
    case kTrapAborted: return "aborted";
    default: return wasm_rt_strerror(static_cast<wasm_rt_trap_t>(code));
  }
}

#ifdef _WIN32

ThreadScope::ThreadScope() : ThreadScope(0) {}

ThreadScope::ThreadScope(std::size_t stackBytes) {
  initRuntime();
  // The limits are those of the whole reservation: its lowest pages are the guard page and the
  // part the system keeps for delivering a stack overflow, well inside kStackReserve.
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  tState.stackLow = static_cast<std::uintptr_t>(low);
  tState.stackFloor = stackFloorFor(tState.stackLow, stackHere(), stackBytes);
  tState.guard.floor = tState.stackFloor;
  if (gStateSlot != TLS_OUT_OF_INDEXES) TlsSetValue(gStateSlot, &tState);
  if (quillan_wasm_guard_slot != TLS_OUT_OF_INDEXES) TlsSetValue(quillan_wasm_guard_slot, &tState.guard);
  std::lock_guard<std::mutex> lock(gThreadsMutex);
  gThreads.emplace_back(GetCurrentThreadId(), &tState);
}

ThreadScope::~ThreadScope() {
  tState.stackLow = 0;
  tState.stackFloor = 0;
  tState.guard.floor = 0;
  std::lock_guard<std::mutex> lock(gThreadsMutex);
  const DWORD id = GetCurrentThreadId();
  gThreads.erase(std::remove_if(gThreads.begin(), gThreads.end(), [id](const auto& e) { return e.first == id; }),
                 gThreads.end());
}

void interruptThread(std::uintptr_t threadHandle) {
  static const ImageRange image = ownImage();
  HANDLE thread = reinterpret_cast<HANDLE>(threadHandle);
  const DWORD id = GetThreadId(thread);
  std::lock_guard<std::mutex> lock(gThreadsMutex);
  ThreadState* ts = nullptr;
  for (const auto& [threadId, state] : gThreads) {
    if (threadId == id) ts = state;
  }
  if (ts == nullptr || SuspendThread(thread) == static_cast<DWORD>(-1)) return;
  if (ts->depth > 0 && ts->target != nullptr) {
    bool redirected = false;
    if (ts->hostDepth == 0) {
      CONTEXT context;
      std::memset(&context, 0, sizeof context);
      context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
      if (GetThreadContext(thread, &context) && context.Rip >= image.begin && context.Rip < image.end) {
        redirectToTrap(&context, ts, kTrapInterrupted);
        redirected = SetThreadContext(thread, &context) != 0;
      }
    }
    if (!redirected) ts->interruptPending = 1;  // taken at the next host import, or by a repeat
  }
  ResumeThread(thread);
}

#else

ThreadScope::ThreadScope() : ThreadScope(0) {}

ThreadScope::ThreadScope(std::size_t stackBytes) {
  initRuntime();
  altStackSize_ = 64 * 1024 + static_cast<std::size_t>(SIGSTKSZ);
  void* mem = mmap(nullptr, altStackSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem != MAP_FAILED) {
    stack_t ss;
    ss.ss_sp = mem;
    ss.ss_size = altStackSize_;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) == 0) {
      altStack_ = mem;
    } else {
      munmap(mem, altStackSize_);
    }
  }
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) tState.stackLow = reinterpret_cast<std::uintptr_t>(addr);
    if (pthread_attr_getguardsize(&attr, &guard) == 0) tState.stackGuard = guard;
    pthread_attr_destroy(&attr);
  }
  tState.stackFloor = stackFloorFor(tState.stackLow, stackHere(), stackBytes);
}

ThreadScope::~ThreadScope() {
  tState.stackLow = 0;
  tState.stackGuard = 0;
  tState.stackFloor = 0;
  if (altStack_ != nullptr) {
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(altStack_, altStackSize_);
  }
}

void interruptThread(std::uintptr_t threadHandle) {
  if (gInterruptSignal != 0) pthread_kill(static_cast<pthread_t>(threadHandle), gInterruptSignal);
}

#endif

#ifdef _WIN32
void jumpBack(JumpBuffer& buffer) { __builtin_longjmp(buffer.words, 1); }
#endif

int callTrapped(void (*fn)(void*), void* arg) {
  ThreadState& ts = tState;
  TrapBuffer buf;
  TrapBuffer* const previousTarget = ts.target;
  const int previousDepth = ts.depth;
  const int previousHostDepth = ts.hostDepth;
#if WASM_RT_USE_STACK_DEPTH_COUNT
  const uint32_t previousCallDepth = ts.guard.depth;
#endif
  if (QUILLAN_SETJMP(buf) == 0) {
    ts.target = &buf;
    ts.depth = previousDepth + 1;
    ts.hostDepth = 0;
    fn(arg);
    ts.target = previousTarget;
    ts.depth = previousDepth;
    ts.hostDepth = previousHostDepth;
    return 0;
  }
  unblockTrapSignals();
  const int code = ts.trapCode;
  ts.target = previousTarget;
  ts.depth = previousDepth;
  ts.hostDepth = previousHostDepth;
  ts.interruptPending = 0;
#if WASM_RT_USE_STACK_DEPTH_COUNT
  ts.guard.depth = previousCallDepth;
#endif
#ifdef _WIN32
  if (ts.overflowed) {
    // The overflow used up the stack's guard page; without a new one the next overflow would end
    // the process.
    ts.overflowed = 0;
    _resetstkoflw();
  }
#endif
  return code;
}

void enterHost() {
  ThreadState& ts = tState;
  if (ts.hostDepth == 0 && ts.target != nullptr) {
    if (ts.interruptPending) {
      ts.interruptPending = 0;
      unwind(kTrapInterrupted);
    }
    if (stackHere() < ts.stackFloor) unwind(WASM_RT_TRAP_EXHAUSTION);
  }
  ++ts.hostDepth;
}

void leaveHost() { --tState.hostDepth; }

std::uintptr_t stackFloor() { return tState.stackFloor; }

std::uint64_t reservationBytes() { return kReservation; }

}  // namespace quillan::pdf::wasm

// ---- the interface the translated code links against ------------------------------------------
using namespace quillan::pdf::wasm;

extern "C" {

void wasm_rt_init(void) { initRuntime(); }

bool wasm_rt_is_initialized(void) { return gInitialized.load(std::memory_order_acquire); }

void wasm_rt_free(void) {
  // The handlers stay installed: other instances may still be running on other threads.
}

void wasm_rt_trap(wasm_rt_trap_t code) {
  if (tState.target == nullptr) {
    std::fprintf(stderr, "wasm trap outside a guarded call: %s\n", wasm_rt_strerror(code));
    std::abort();
  }
  tState.hostDepth = 0;
  unwind(code == WASM_RT_TRAP_NONE ? static_cast<int>(WASM_RT_TRAP_UNREACHABLE) : static_cast<int>(code));
}

const char* wasm_rt_strerror(wasm_rt_trap_t code) {
  switch (code) {
    case WASM_RT_TRAP_NONE: return "no error";
    case WASM_RT_TRAP_OOB: return "out of bounds memory access";
    case WASM_RT_TRAP_INT_OVERFLOW: return "integer overflow";
    case WASM_RT_TRAP_DIV_BY_ZERO: return "integer divide by zero";
    case WASM_RT_TRAP_INVALID_CONVERSION: return "invalid conversion to integer";
    case WASM_RT_TRAP_UNREACHABLE: return "unreachable executed";
    case WASM_RT_TRAP_CALL_INDIRECT: return "invalid indirect call";
    case WASM_RT_TRAP_UNCAUGHT_EXCEPTION: return "uncaught exception";
#if !WASM_RT_MERGED_OOB_AND_EXHAUSTION_TRAPS
    case WASM_RT_TRAP_EXHAUSTION: return "call stack exhausted";
#endif
  }
  return "unknown trap";
}

uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  std::vector<int> signature;
  signature.reserve(params + results + 2);
  signature.push_back(static_cast<int>(params));
  signature.push_back(static_cast<int>(results));
  va_list args;
  va_start(args, results);
  for (uint32_t i = 0; i < params + results; ++i) signature.push_back(va_arg(args, int));
  va_end(args);

  std::lock_guard<std::mutex> lock(gTypesMutex);
  for (std::size_t i = 0; i < gTypes.size(); ++i) {
    if (gTypes[i] == signature) return static_cast<uint32_t>(i + 1);
  }
  gTypes.push_back(std::move(signature));
  return static_cast<uint32_t>(gTypes.size());
}

void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initialPages, uint32_t maxPages) {
  void* base = takeRecycledReservation();
  if (base == nullptr) base = reserveSpace();
  if (base == nullptr) wasm_rt_trap(static_cast<wasm_rt_trap_t>(kTrapOutOfMemory));
  auto* bytesAt = static_cast<std::uint8_t*>(base);
  const std::uint64_t bytes = static_cast<std::uint64_t>(initialPages) * kPageSize;
  if (!openPages(bytesAt, bytes) || !registerMemory(reinterpret_cast<std::uintptr_t>(base))) {
    releaseSpace(base);
    wasm_rt_trap(static_cast<wasm_rt_trap_t>(kTrapOutOfMemory));
  }
  prefault(bytesAt, bytes);
  memory->data = bytesAt;
  memory->pages = initialPages;
  memory->max_pages = maxPages;
  memory->size = static_cast<uint32_t>(bytes);
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t delta) {
  const uint32_t oldPages = memory->pages;
  const std::uint64_t newPages = static_cast<std::uint64_t>(oldPages) + delta;
  if (newPages > memory->max_pages || newPages > 65536) return UINT32_MAX;
  if (delta == 0) return oldPages;
  const std::uint64_t oldBytes = static_cast<std::uint64_t>(oldPages) * kPageSize;
  const std::uint64_t newBytes = newPages * kPageSize;
  if (!openPages(memory->data + oldBytes, newBytes - oldBytes)) return UINT32_MAX;
  prefault(memory->data + oldBytes, newBytes - oldBytes);
  memory->pages = static_cast<uint32_t>(newPages);
  // A full 4 GiB memory does not fit the 32-bit size field; wasm32 modules stay below it.
  memory->size = newBytes >= (1ull << 32) ? UINT32_MAX : static_cast<uint32_t>(newBytes);
  return oldPages;
}

void wasm_rt_free_memory(wasm_rt_memory_t* memory) {
  if (memory->data == nullptr) return;
  unregisterMemory(reinterpret_cast<std::uintptr_t>(memory->data));
  const std::uint64_t used = static_cast<std::uint64_t>(memory->pages) * kPageSize;
  if (!recycleReservation(memory->data, used)) releaseSpace(memory->data);
  memory->data = nullptr;
  memory->pages = 0;
  memory->size = 0;
}

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements, uint32_t maxElements) {
  table->data = static_cast<wasm_rt_funcref_t*>(std::calloc(elements == 0 ? 1 : elements, sizeof(wasm_rt_funcref_t)));
  if (table->data == nullptr) wasm_rt_trap(static_cast<wasm_rt_trap_t>(kTrapOutOfMemory));
  table->size = elements;
  table->max_size = maxElements;
}

void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* table) {
  std::free(table->data);
  table->data = nullptr;
  table->size = 0;
}

void wasm_rt_allocate_externref_table(wasm_rt_externref_table_t* table, uint32_t elements, uint32_t maxElements) {
  table->data = static_cast<wasm_rt_externref_t*>(std::calloc(elements == 0 ? 1 : elements, sizeof(wasm_rt_externref_t)));
  if (table->data == nullptr) wasm_rt_trap(static_cast<wasm_rt_trap_t>(kTrapOutOfMemory));
  table->size = elements;
  table->max_size = maxElements;
}

void wasm_rt_free_externref_table(wasm_rt_externref_table_t* table) {
  std::free(table->data);
  table->data = nullptr;
  table->size = 0;
}

}  // extern "C"
