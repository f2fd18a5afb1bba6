// One instance of the translated PDFium module together with the host state its imports work on:
// its open files, its mounts, its pending setjmp frames and its memory limit. A sandbox is used by
// one thread at a time; every call into the module must run inside wasm::callTrapped().
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "host_files.h"
#include "mounts.h"
#include "pdfium.h"
#include "wasm_runtime.h"

namespace quillan::pdf {
class Sandbox;
}

// The import objects the translated module is instantiated with; both lead back to the sandbox.
struct Z_env_instance_t {
  quillan::pdf::Sandbox* sandbox;
};
struct Z_wasi_snapshot_preview1_instance_t {
  quillan::pdf::Sandbox* sandbox;
};

namespace quillan::pdf {

// One pending invoke_* call: where _emscripten_throw_longjmp unwinds to.
struct InvokeFrame {
  wasm::JumpBuffer buf;
  InvokeFrame* previous;
};

class Sandbox {
 public:
  struct Options {
    MountTable mounts;
    std::uint64_t memoryLimitBytes = 1ull << 30;
  };

  explicit Sandbox(Options options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Builds the module instance and runs its constructors. Call inside callTrapped().
  void instantiate();

  Z_pdfium_instance_t* instance() { return &instance_; }
  // What the module can reach; the engine adds the document it is given here.
  MountTable& mounts() { return options_.mounts; }
  wasm_rt_memory_t& memory() { return instance_.w2c_memory; }

  // Whether [address, address + length) lies inside linear memory.
  bool inBounds(std::uint64_t address, std::uint64_t length) const {
    return address + length <= instance_.w2c_memory.size;
  }
  std::uint8_t* at(std::uint32_t address) { return instance_.w2c_memory.data + address; }

  // ---- what the imports do (sandbox.cpp) ------------------------------------------------------
  std::int32_t openat(std::int32_t dirfd, std::uint32_t pathPtr, std::uint32_t flags);
  std::int32_t fstat(std::int32_t fd, std::uint32_t buf);
  std::int32_t statPath(std::int32_t dirfd, std::uint32_t pathPtr, std::uint32_t buf, bool follow, bool allowEmpty);
  std::int32_t fcntl(std::int32_t fd, std::int32_t cmd, std::uint32_t varargs);
  std::int32_t ioctl(std::int32_t fd);
  std::int32_t getdents(std::int32_t fd, std::uint32_t dirp, std::uint32_t count);
  std::int32_t refuseWrite(std::int32_t fd);
  std::uint32_t fdRead(std::int32_t fd, std::uint32_t iovs, std::uint32_t iovCount, std::uint32_t nreadPtr);
  std::uint32_t fdWrite(std::int32_t fd, std::uint32_t iovs, std::uint32_t iovCount, std::uint32_t nwrittenPtr);
  std::uint32_t fdSeek(std::int32_t fd, std::int64_t offset, std::uint32_t whence, std::uint32_t newOffsetPtr);
  std::uint32_t fdClose(std::int32_t fd);
  std::uint32_t fdSync(std::int32_t fd);
  std::uint32_t environSizes(std::uint32_t countPtr, std::uint32_t sizePtr);
  std::uint32_t environGet(std::uint32_t environPtr, std::uint32_t bufPtr);
  std::uint32_t resizeHeap(std::uint32_t requestedBytes);
  void localtime(std::int64_t time, std::uint32_t tmPtr, bool utc);
  void tzset(std::uint32_t timezonePtr, std::uint32_t daylightPtr, std::uint32_t stdNamePtr, std::uint32_t dstNamePtr);
  void memcpyInside(std::uint32_t dest, std::uint32_t src, std::uint32_t n);

  InvokeFrame* invokeTop = nullptr;

 private:
  struct DirEntry {
    std::string name;
    std::uint8_t type;
  };
  struct OpenFile {
    bool used = false;
    int hostFd = -1;
    std::uint64_t size = 0;  // a regular file's size when it was opened: reads stop there
    std::string enginePath;
    std::string hostPath;
    std::uint32_t flags = 0;
    bool isDir = false;
    bool listed = false;
    std::vector<DirEntry> entries;
    std::size_t dirPos = 0;
  };

  OpenFile* file(std::int32_t fd);
  std::int32_t allocateFd(std::int32_t lowest);
  bool readString(std::uint32_t ptr, std::string& out, std::size_t max = 4096);
  // The engine path a (possibly relative) path names from a directory fd or the working folder.
  std::int32_t enginePathAt(std::int32_t dirfd, const std::string& path, bool allowEmpty, std::string& out);
  std::int32_t writeStat(std::uint32_t buf, const host::FileInfo& info);
  void put32(std::uint32_t address, std::uint32_t value);
  void put64(std::uint32_t address, std::uint64_t value);

  Options options_;
  Z_env_instance_t env_{this};
  Z_wasi_snapshot_preview1_instance_t wasi_{this};
  Z_pdfium_instance_t instance_{};
  bool instantiated_ = false;
  std::vector<OpenFile> files_;
};

}  // namespace quillan::pdf
