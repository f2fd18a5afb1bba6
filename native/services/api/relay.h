// The HTTP relay: requests to the OCR service on the page's behalf, over libcurl. Plain C++ so
// tests can drive it directly against local servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/api/multipart.h"
#include "services/api/proxy.h"

namespace quillan::relay {

// The largest response body taken; a larger one fails the request
// ("<METHOD> <url>: read response: the response is larger than 32 MiB").
inline constexpr std::size_t kBodyCap = 33554432;  // 32 MiB

struct Response {
  long status = 0;
  std::string body;
};

// The time limit for a timeout argument in milliseconds: 0 or less → 30 s, 1–999 → 1 s,
// above 600,000 → 600 s, otherwise the argument.
std::chrono::milliseconds timeLimit(std::int64_t timeoutMs);

// "content-type" → "Content-Type". Names with characters outside the header-name set are
// returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

struct RelayOptions {
  // Unset: read from the environment once, at first use.
  std::optional<ProxySettings> proxy;
  // The origins that may be reached ("https://quillan.app", "http://127.0.0.1:8787"; tests with
  // servers on ports of their own may write ":*" for any port); unset: the build's own.
  std::optional<std::vector<std::string>> allowedOrigins;
  // PEM certificates to trust instead of the system's roots (tests with their own TLS server).
  std::optional<std::string> trustedRootsPem;
};

class ConnectionPool;

class HttpRelay {
 public:
  explicit HttpRelay(RelayOptions options = {});
  ~HttpRelay();
  HttpRelay(const HttpRelay&) = delete;
  HttpRelay& operator=(const HttpRelay&) = delete;

  // Creates the first client.
  void start();

  // Failures throw NativeError with the texts of the relay (see relay.cpp). Any status is a
  // result.
  Response doJSON(const std::string& method, const std::string& url, const std::map<std::string, std::string>& headers,
                  const std::string& body, std::int64_t timeoutMs);
  Response doMultipart(const std::string& url, const std::map<std::string, std::string>& headers,
                       const std::map<std::string, std::string>& fields, const std::vector<FilePart>& files,
                       std::int64_t timeoutMs);

  // How many times the client was replaced after a failure.
  std::uint64_t renewals() const;

 private:
  Response send(const std::string& method, const std::string& url, const std::map<std::string, std::string>& headers,
                std::string_view body, const std::string& defaultContentType, std::int64_t timeoutMs);
  std::shared_ptr<ConnectionPool> currentClient();
  void renew(const std::shared_ptr<ConnectionPool>& failed);
  const ProxySettings& proxy();

  RelayOptions options_;
  mutable std::mutex mutex_;  // guards client_ and renewals_ only, never held during a request
  std::shared_ptr<ConnectionPool> client_;
  std::uint64_t renewals_ = 0;
  std::once_flag proxyOnce_;
  ProxySettings proxy_;
};

}  // namespace quillan::relay
