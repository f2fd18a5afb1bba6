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

namespace quillan::relay {

// Responses are cut at this size without error.
inline constexpr std::size_t kBodyCap = 33554432;  // 32 MiB

struct Response {
  long status = 0;
  std::string body;
};

struct FilePart {
  std::string fieldName;
  std::string fileName;
  std::string dataBase64;
};

// The host and scheme check made before anything is sent. Throws NativeError:
// "invalid request URL: ...", "%s must be requested over https", "unsupported scheme %q",
// "host %q is not allowed".
void checkRequestUrl(std::string_view url);

// The time limit for a timeout argument in milliseconds: 0 or less → 30 s, 1–999 → 1 s,
// above 600,000 → 600 s, otherwise the argument.
std::chrono::milliseconds timeLimit(std::int64_t timeoutMs);

// "content-type" → "Content-Type". Names with characters outside the header-name set are
// returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// A multipart/form-data body built in memory. Throws NativeError ("decode file %q: ...").
struct MultipartBody {
  std::string boundary;  // 60 hexadecimal digits from 30 random bytes
  std::string body;
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
};
MultipartBody buildMultipart(const std::vector<std::pair<std::string, std::string>>& fields,
                             const std::vector<FilePart>& files);

// Proxies from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper case first, then lower case).
struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxySettings fromEnvironment();
  // The proxy to use for a request, or empty for a direct connection. Loopback hosts are never
  // proxied; NO_PROXY entries are "*", host names (a leading "." or "*." matches sub-domains
  // only, a bare name also matches its sub-domains), IP addresses and CIDR ranges, each
  // optionally with ":port".
  std::string proxyFor(std::string_view scheme, std::string_view host, std::string_view port) const;
};

struct RelayOptions {
  // Unset: read from the environment once, at first use.
  std::optional<ProxySettings> proxy;
  // The hosts that must be reached over https; unset: the build's allowed service hosts.
  std::optional<std::vector<std::string>> allowedHosts;
};

class Client;

class HttpRelay {
 public:
  explicit HttpRelay(RelayOptions options = {});
  ~HttpRelay();
  HttpRelay(const HttpRelay&) = delete;
  HttpRelay& operator=(const HttpRelay&) = delete;

  // Creates the first client.
  void start();

  // Failures throw NativeError with the texts of the relay (see api_relay.cpp). Any status is a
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
  std::shared_ptr<Client> currentClient();
  void renew(const std::shared_ptr<Client>& failed);
  const ProxySettings& proxy();

  RelayOptions options_;
  mutable std::mutex mutex_;  // guards client_ and renewals_ only, never held during a request
  std::shared_ptr<Client> client_;
  std::uint64_t renewals_ = 0;
  std::once_flag proxyOnce_;
  ProxySettings proxy_;
};

}  // namespace quillan::relay
