#pragma once

#include <functional>
#include <string>

#include "services/image/byte_store.h"
#include "services/image/preparation.h"
#include "shell/method_registry.h"

namespace quillan {

// Image preparation for the page (logic in preparation): the prepared bytes stay in the host's
// byte store and the page gets their handle, which the relay's file parts accept.
class ImageService {
 public:
  // Reads a file the page names, with the same checks as the page's own file reads (only files
  // the user handed over, regular files, at most 256 MiB). Throws NativeError.
  using FileReader = std::function<std::string(const std::string& path)>;

  explicit ImageService(FileReader readFile, ByteStore& store = sharedByteStore(),
                        image::SerialGate& gate = image::preparationGate())
      : readFile_(std::move(readFile)), store_(store), gate_(gate) {}

  void start() {}

  // Waits for the preparations asked for earlier, then reads and prepares the image at `path`:
  // {handle, size, name, type, width, height}. Runs on the calling (worker) thread.
  Json prepareImage(const std::string& path);
  void releaseHandle(const std::string& handle) { store_.release(handle); }
  void releaseAllHandles() { store_.releaseAll(); }

  // Preparations running or waiting (for tests that line calls up).
  std::uint64_t queued() { return gate_.queued(); }

 private:
  FileReader readFile_;
  ByteStore& store_;
  image::SerialGate& gate_;
};

void registerImageService(MethodRegistry& registry, ImageService& service);

}  // namespace quillan
