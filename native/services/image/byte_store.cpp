/*
 * Stores byte blobs under random handles in a mutex-guarded map of immutable shared strings. held_
 * tracks their total size against a fixed capacity, and put, release and releaseAll keep it equal
 * to the sum of the sizes held.
 */
#include "services/image/byte_store.h"

#include <utility>

#include "common/uuid.h"
#include "shell/method_registry.h"

namespace quillan {

std::string ByteStore::put(std::string bytes) {
  auto item = std::make_shared<const std::string>(std::move(bytes));
  // The handle is made before the lock is taken, so the random generation never holds up other
  // callers.
  std::string handle = "h-" + randomHex(16);
  std::lock_guard<std::mutex> lock(mutex_);
  // Since held_ never exceeds capacity_, the subtraction cannot underflow. With 250 MiB held of
  // 256 MiB, a 10 MiB put throws; the message rounds the request up to whole MiB.
  if (item->size() > capacity_ - held_) {
    throw NativeError("byte store full: " + std::to_string(held_ >> 20) + " MiB held, " +
                      std::to_string((item->size() + (1 << 20) - 1) >> 20) + " MiB more asked, " +
                      std::to_string(capacity_ >> 20) + " MiB allowed");
  }
  held_ += item->size();
  items_.emplace(handle, std::move(item));
  return handle;
}

std::shared_ptr<const std::string> ByteStore::get(const std::string& handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(handle);
  if (it == items_.end()) throw NativeError("unknown handle");
  return it->second;
}

bool ByteStore::release(const std::string& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(handle);
  if (it == items_.end()) return false;
  // held_ is reduced by the size of the removed blob, which keeps it equal to the sum of the sizes
  // still held.
  held_ -= it->second->size();
  items_.erase(it);
  return true;
}

void ByteStore::releaseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.clear();
  held_ = 0;
}

std::size_t ByteStore::heldBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

std::size_t ByteStore::heldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

ByteStore& sharedByteStore() {
  static ByteStore store;
  return store;
}

}  // namespace quillan
