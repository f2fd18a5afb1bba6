// The host side of the WebAssembly runtime that the translated PDFium calls (the functions that
// wasm-rt.h declares are implemented in wasm_runtime.cpp), plus what the engine needs to run
// translated code safely:
//
// - Traps are caught per thread. A trap (an out-of-bounds access, an unreachable instruction, a
//   bad indirect call, native stack exhaustion, an abort inside the module) unwinds to the nearest
//   callTrapped() on the same thread and is reported as its code; the module instance is then in an
//   unknown state and must be discarded, but nothing outside its linear memory has been touched.
// - Each linear memory is an 8 GiB address-space reservation of its own, so the translated code
//   needs no bounds checks: every access past the end faults inside the reservation. Growing never
//   moves a memory (the translated functions keep its base address in a local). When a memory is
//   freed its reservation is released, or cleared and kept for the next memory.
// - The SIGSEGV/SIGBUS handler only claims faults of a thread that is running translated code and
//   whose address lies in a linear memory or in the thread's stack guard; anything else goes to the
//   handler that was installed before ours.
// - The stack cannot overflow into a crash. Each thread has a stack floor, kStackReserve above the
//   lowest address of its stack: a host import entered below it traps instead of running, and on
//   Windows (see wasm_rt_thread.h) so does every translated function. What the floor leaves free
//   is for the frame that found itself below it, the imports and the system's fault handling; a
//   real overflow on the thread's stack guard, if it still comes, is taken as a trap too (POSIX: a
//   fault on the alternate signal stack; Windows: the stack-overflow exception).
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillan::pdf::wasm {

// Trap codes beyond wasm-rt's own (which start at 0 for "no trap").
inline constexpr int kTrapOutOfMemory = 100;  // the runtime could not reserve or commit memory
inline constexpr int kTrapInterrupted = 101;  // the call ran past its time limit
inline constexpr int kTrapAborted = 102;      // the module called abort() or failed an assertion

// Stack kept free below a thread's stack floor. A translated function's frame is at most 672 bytes
// (measured with -fstack-usage at -O1: 672 with mingw-w64, 608 with GCC on Linux; about 100 on
// average), a host import needs a few KiB with the system calls it makes, and Windows needs some
// 10 KiB to deliver an exception; 128 KiB leaves room for all of them many times over.
inline constexpr std::size_t kStackReserve = 128u << 10;

// Installs the signal handlers and makes the runtime usable. Safe to call more than once.
void initRuntime();
// initRuntime(), then whether it got what it needs (Windows: two thread-local storage slots).
// Without it no thread may run translated code.
bool runtimeReady();

// Text of a trap code, e.g. "out of bounds memory access".
std::string trapText(int code);

// Prepares the calling thread for running translated code: an alternate signal stack (so a stack
// overflow can still be handled) and the bounds of the thread's stack, from which its stack floor
// is set. Undone by the destructor. Construct one at the top of every thread that calls
// callTrapped(); its stack must be larger than kStackReserve. With `stackBytes`, the thread uses at
// most that much of its stack below the point of construction (the system may have given it more:
// Windows rounds a thread's stack up, to 1 MiB under Wine), the floor included.
class ThreadScope {
 public:
  ThreadScope();
  explicit ThreadScope(std::size_t stackBytes);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  void* altStack_ = nullptr;
  std::size_t altStackSize_ = 0;
};

// Runs fn(arg) with traps caught. Returns 0 when fn returned normally, otherwise the trap code.
// Between this frame and the trap nothing may hold resources that need a destructor: the trap
// jumps back without unwinding.
int callTrapped(void (*fn)(void*), void* arg);

// Asks the thread to stop the translated code it is running, as soon as it is not inside a host
// import. The pending callTrapped() then returns kTrapInterrupted. `threadHandle` is the native
// handle (pthread_t, or a Windows thread HANDLE) of the thread. On Windows the thread is stopped
// only while it runs code of this program's own image; elsewhere (inside a system library, which
// may hold a lock) the request is kept and taken at its next host import, so callers repeat it.
void interruptThread(std::uintptr_t threadHandle);

// A jump back to a frame further up the same thread's stack that restores registers only: no
// destructors run and nothing walks the frames in between. Windows' longjmp unwinds with the
// system unwinder, which needs a valid return address in every frame on the way (a frame that a
// fault was redirected out of has none, and the process would end); GCC's and Clang's builtin pair
// only restores the frame and stack pointers. Elsewhere longjmp itself does no unwinding.
#ifdef _WIN32
#if !defined(__GNUC__)
#error "the Windows runtime needs __builtin_setjmp (GCC or Clang)"
#endif
struct JumpBuffer {
  void* words[5];
};
#define QUILLAN_WASM_SETJMP(buffer) __builtin_setjmp((buffer).words)
[[noreturn]] void jumpBack(JumpBuffer& buffer);
#else
struct JumpBuffer {
  std::jmp_buf buf;
};
#define QUILLAN_WASM_SETJMP(buffer) setjmp((buffer).buf)
[[noreturn]] inline void jumpBack(JumpBuffer& buffer) { std::longjmp(buffer.buf, 1); }
#endif

// Host imports bracket their work with these so an interrupt never lands inside host code (which
// may hold locks or heap memory). Cheap: one thread-local counter. enterHost() also traps with
// WASM_RT_TRAP_EXHAUSTION when the thread is below its stack floor, before the import starts.
void enterHost();
void leaveHost();

// The calling thread's stack floor (0 outside a ThreadScope), for tests.
std::uintptr_t stackFloor();

// Bytes of address space one linear memory reserves.
std::uint64_t reservationBytes();

}  // namespace quillan::pdf::wasm
