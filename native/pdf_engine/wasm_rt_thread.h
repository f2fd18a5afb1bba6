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
#include <stdint.h>

struct quillan_wasm_stack_guard {
  uint32_t depth;   // translated calls now on this thread's stack
  uintptr_t floor;  // lowest stack pointer a translated function may start at; 0 before ThreadScope
};

#ifdef __cplusplus
extern "C" thread_local struct quillan_wasm_stack_guard quillan_wasm_stack;
#else
extern _Thread_local struct quillan_wasm_stack_guard quillan_wasm_stack;
#endif

#define wasm_rt_call_stack_depth (quillan_wasm_stack.depth)

// The stack pointer, read without making the function keep a frame pointer.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUILLAN_WASM_STACK_POINTER()                 \
  __extension__({                                    \
    uintptr_t quillan_sp_;                           \
    __asm__ volatile("movq %%rsp, %0" : "=r"(quillan_sp_)); \
    quillan_sp_;                                     \
  })
#else
#define QUILLAN_WASM_STACK_POINTER() ((uintptr_t)__builtin_frame_address(0))
#endif

// wasm2c's check reads "++depth > WASM_RT_MAX_CALL_STACK_DEPTH": the bound is zero below the
// floor (so the check traps) and unreachable above it.
#undef WASM_RT_MAX_CALL_STACK_DEPTH
#define WASM_RT_MAX_CALL_STACK_DEPTH (QUILLAN_WASM_STACK_POINTER() < quillan_wasm_stack.floor ? 0u : UINT32_MAX)
#endif
