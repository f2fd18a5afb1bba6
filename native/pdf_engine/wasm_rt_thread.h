// Included ahead of everything in the translated module and in the runtime: wasm-rt.h with its
// call-depth counter (used where stack exhaustion cannot be caught as a fault, i.e. on Windows)
// made one per thread. wasm-rt.h declares it as one plain global; engines run on threads of
// their own, and a shared counter would let one engine's depth trap another, or let a trap on one
// thread put back a value another thread is still counting with.
#pragma once

#define wasm_rt_call_stack_depth wasm_rt_call_stack_depth_shared_unused
#include <wasm-rt.h>
#undef wasm_rt_call_stack_depth

#if WASM_RT_USE_STACK_DEPTH_COUNT
#ifdef __cplusplus
extern "C" thread_local uint32_t wasm_rt_call_stack_depth;
#else
extern _Thread_local uint32_t wasm_rt_call_stack_depth;
#endif
#endif
