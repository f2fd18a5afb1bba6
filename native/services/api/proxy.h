// The proxy for a request, from HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
#pragma once

#include <string>
#include <string_view>

namespace quillan::relay {

// Proxies from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper case first, then lower case).
//
// libcurl's own NO_PROXY matching is not used: it reads ".example.com" as also matching
// "example.com" and knows neither "*.example.com" nor entries with a port, which users of
// other tools write and expect to work.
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

}  // namespace quillan::relay
