#include "services/api/url_policy.h"

#include <algorithm>

#include "common/text.h"
#include "settings.h"
#include "shell/method_registry.h"

namespace quillan::relay {

const std::set<std::string>& allowedServiceHosts() {
  static const std::set<std::string> hosts = [] {
    std::string h = asciiLower(settings::kServiceHost);
    if (h.rfind("www.", 0) == 0) h = h.substr(4);
    return std::set<std::string>{h, "www." + h};
  }();
  return hosts;
}

bool isLoopbackName(std::string_view host) {
  const std::string h = asciiLower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

bool buildServiceIsOnLoopback() {
  static const bool onLoopback = [] {
    auto parsed = url::parse(settings::kApiBaseUrl);
    return parsed && isLoopbackName(parsed->host);
  }();
  return onLoopback;
}

Target checkTarget(std::string_view text, const std::vector<std::string>* allowed, bool allowLoopback) {
  std::string error;
  auto parsed = url::parse(text, &error);
  if (!parsed) throw NativeError("invalid request URL: " + error);
  std::string host = asciiLower(parsed->host);
  const std::string& scheme = parsed->scheme;
  bool isAllowed = allowed ? std::find(allowed->begin(), allowed->end(), host) != allowed->end()
                           : allowedServiceHosts().count(host) > 0;
  if (isAllowed) {
    if (scheme != "https") throw NativeError(host + " must be requested over https");
  } else if (allowLoopback && isLoopbackName(host)) {
    if (scheme != "http" && scheme != "https") throw NativeError("unsupported scheme " + quoteText(scheme));
  } else {
    throw NativeError("host " + quoteText(host) + " is not allowed");
  }
  return Target{*parsed, std::string(text), url::redacted(text, *parsed), host};
}

namespace {
std::string effectivePort(const Target& t) {
  if (!t.parsed.port.empty()) {
    // "0443" and "443" name the same port.
    std::size_t nz = t.parsed.port.find_first_not_of('0');
    return nz == std::string::npos ? "0" : t.parsed.port.substr(nz);
  }
  return t.parsed.scheme == "https" ? "443" : "80";
}
}  // namespace

bool sameOrigin(const Target& a, const Target& b) {
  return a.parsed.scheme == b.parsed.scheme && a.host == b.host && effectivePort(a) == effectivePort(b);
}

}  // namespace quillan::relay
