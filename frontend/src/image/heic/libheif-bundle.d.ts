// The libheif WebAssembly build with its binary inlined; calling the factory
// compiles and starts the module synchronously (allowed in a worker).
declare module "libheif-js/libheif-wasm/libheif-bundle.mjs" {
  const factory: (options?: Record<string, unknown>) => unknown;
  export default factory;
}
