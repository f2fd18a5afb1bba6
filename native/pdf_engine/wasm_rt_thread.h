// Included ahead of everything in the translated module and in the runtime where wasm2c counts
// call depth (Windows, which cannot catch stack exhaustion as a fault on an alternate stack).
//
// Two changes to wasm-rt.h's check on entry to every translated function:
// - The depth counter is one per thread. wasm-rt.h declares it as one plain global; engines run
//   on threads of their own, and a shared counter would let one engine's depth trap another, or let
//   a trap on one thread put back a value another thread is still counting with.
// - The bound is the thread's real stack, not a count: a function traps with "call stack
//   exhausted" when it starts below its thread's stack floor (set by wasm::ThreadScope from the
//   thread's stack limits, with wasm::kStackReserve kept free below it). A fixed count cannot be
//   safe, as frames differ in size, and the system ends the process on a real overflow.
#pragma once

#define wasm_rt_call_stack_depth wasm_rt_call_stack_depth_shared_unused
#include <wasm-rt.h>
#undef wasm_rt_call_stack_depth

#if WASM_RT_USE_STACK_DEPTH_COUNT
#if !defined(_WIN32) || !defined(__x86_64__) || !(defined(__GNUC__) || defined(__clang__))
#error "the per-thread stack check is written for 64-bit Windows with GCC or Clang"
#endif
#include <stdint.h>

struct quillan_wasm_stack_guard {
  uint32_t depth;   // translated calls now on this thread's stack
  uintptr_t floor;  // lowest stack pointer a translated function may start at
};

#ifdef __cplusplus
extern "C" {
#endif
// The thread-local storage index (TlsAlloc) whose slot holds each prepared thread's guard. Read
// straight from the thread's environment block: the compiler's thread_local would cost a call into
// its emulation on every function entry. Set before any thread is prepared; a thread runs
// translated code only once prepared (wasm::ThreadScope), so its slot is never empty there.
extern unsigned long quillan_wasm_guard_slot;
#ifdef __cplusplus
}
#endif

static inline struct quillan_wasm_stack_guard* quillan_wasm_guard(void) {
  const uintptr_t slot = quillan_wasm_guard_slot;
  struct quillan_wasm_stack_guard* guard;
  if (__builtin_expect(slot < 64, 1)) {
    // TEB.TlsSlots, at 0x1480 on x64.
    __asm__("movq %%gs:0x1480(,%1,8), %0" : "=r"(guard) : "r"(slot));
  } else {
    // TEB.TlsExpansionSlots, at 0x1780: the slots from 64 on.
    void** expansion;
    __asm__("movq %%gs:0x1780, %0" : "=r"(expansion));
    guard = (struct quillan_wasm_stack_guard*)expansion[slot - 64];
  }
  return guard;
}

#define wasm_rt_call_stack_depth (quillan_wasm_guard()->depth)

// The stack pointer, read without making the function keep a frame pointer.
#define QUILLAN_WASM_STACK_POINTER()                        \
  __extension__({                                           \
    uintptr_t quillan_sp_;                                  \
    __asm__ volatile("movq %%rsp, %0" : "=r"(quillan_sp_)); \
    quillan_sp_;                                            \
  })

// wasm2c's check reads "++depth > WASM_RT_MAX_CALL_STACK_DEPTH": the bound is zero below the
// floor (so the check traps) and unreachable above it.
#undef WASM_RT_MAX_CALL_STACK_DEPTH
#define WASM_RT_MAX_CALL_STACK_DEPTH (QUILLAN_WASM_STACK_POINTER() < quillan_wasm_guard()->floor ? 0u : UINT32_MAX)
#endif
