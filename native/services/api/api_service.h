#pragma once

#include <memory>

#include "services/api/relay.h"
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

void registerAPIService(MethodRegistry& registry, APIService& service);

}  // namespace quillan
