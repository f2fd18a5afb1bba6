// Bytes the host keeps for the page under opaque handles: rendered PDF pages and prepared images
// wait here between their making and their upload, so they never cross the bridge as Base64.
//
// The store is bounded: a put that would exceed the capacity fails at once rather than letting a
// page that forgets to release grow the process without limit. Bytes are shared: releasing a
// handle while an upload still reads it frees them only once that upload is done with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quillan {

class ByteStore {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{256} << 20;

  explicit ByteStore(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  ByteStore(const ByteStore&) = delete;
  ByteStore& operator=(const ByteStore&) = delete;

  // Keeps the bytes and returns a new handle ("h-" and 32 hexadecimal digits from a CSPRNG).
  // Throws NativeError("byte store full: ...") when they do not fit beside what is held.
  std::string put(std::string bytes);

  // The bytes under a handle. Throws NativeError("unknown handle") for one never issued or
  // already released; the text never echoes the handle back.
  std::shared_ptr<const std::string> get(const std::string& handle) const;

  // Forgets a handle; false when it was not held. Bytes still in use stay alive until that use ends.
  bool release(const std::string& handle);
  // Forgets every handle (the end of a batch).
  void releaseAll();

  std::size_t heldBytes() const;
  std::size_t heldCount() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> items_;
  std::size_t held_ = 0;
};

// The one store of the running program, shared by the PDF renderer, image preparation and the relay.
ByteStore& sharedByteStore();

}  // namespace quillan
