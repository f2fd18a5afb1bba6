#pragma once

#include <memory>
#include <vector>

#include "services/api/relay.h"
#include "services/image/byte_store.h"
#include "shell/method_registry.h"

namespace quillan {

// The HTTP relay to the OCR service (logic in relay).
class APIService {
 public:
  APIService() : relay_(std::make_unique<relay::HttpRelay>()) {}
  explicit APIService(relay::RelayOptions options) : relay_(std::make_unique<relay::HttpRelay>(std::move(options))) {}

  // Start-up work, run by the shell before the window is shown: creates the first HTTP client.
  void start() { relay_->start(); }

  relay::HttpRelay& relay() { return *relay_; }

 private:
  std::unique_ptr<relay::HttpRelay> relay_;
};

// The file parts of DoMultipart's argument `index` (APIFile records). A part with a non-empty
// `handle` takes its bytes from `store` (dataBase64 is then ignored); a handle the store does not
// hold fails the call before anything is sent. Throws NativeError.
std::vector<relay::FilePart> filePartsFromArgs(const Json& args, std::size_t index, const ByteStore& store);

void registerAPIService(MethodRegistry& registry, APIService& service);

}  // namespace quillan
