#include "services/api/proxy.h"

#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "common/url.h"

namespace quillan::relay {

namespace {

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so an empty upper-case name still lets the lower-case one
    // apply.
    if (v && *v) return v;
  }
  return {};
}

bool matchesCidr(std::string_view cidr, const unsigned char ip[16]) {
  std::size_t slash = cidr.find('/');
  unsigned char net[16];
  bool v4 = false;
  if (!url::parseIp(cidr.substr(0, slash), net, &v4)) return false;
  int bits = 0;
  std::string_view b = cidr.substr(slash + 1);
  if (b.empty() || b.size() > 3) return false;
  for (char c : b) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (v4) bits += 96;
  if (bits > 128) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // A partial byte keeps its top bits: with 3 bits left, the mask is 0xE0.
    unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  return ProxySettings{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                       envAny("NO_PROXY", "no_proxy")};
}

std::string ProxySettings::proxyFor(std::string_view scheme, std::string_view hostIn, std::string_view port) const {
  std::string proxyUrl = scheme == "https" ? httpsProxy : scheme == "http" ? httpProxy : std::string();
  if (proxyUrl.empty()) return {};
  std::string host = asciiLower(hostIn);
  if (host.empty() || url::isLoopbackHost(host)) return {};
  std::string effectivePort(port);
  // Default ports let an entry such as "host:443" match an https address that names no port.
  if (effectivePort.empty()) effectivePort = scheme == "https" ? "443" : "80";
  unsigned char ip[16];
  bool hostIsIp = url::parseIp(host, ip);

  std::string_view list = noProxy;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry = asciiLower(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return {};
    if (entry.find('/') != std::string::npos) {
      if (hostIsIp && matchesCidr(entry, ip)) return {};
      continue;
    }
    unsigned char eip[16];
    std::string entryHost = entry, entryPort;
    // A bare IP entry matches only an identical address, on any port.
    if (url::parseIp(url::stripBrackets(entry), eip)) {
      if (hostIsIp && std::memcmp(ip, eip, 16) == 0) return {};
      continue;
    }
    // The last colon splits off a port; if the part before it is an IP, the entry is an
    // address-and-port pair.
    if (std::size_t colon = entry.rfind(':'); colon != std::string::npos) {
      std::string h = url::stripBrackets(entry.substr(0, colon));
      if (url::parseIp(h, eip)) {
        if (hostIsIp && std::memcmp(ip, eip, 16) == 0 && entry.substr(colon + 1) == effectivePort) return {};
        continue;
      }
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    if (!entryPort.empty() && entryPort != effectivePort) continue;
    // "*.example.com" becomes ".example.com", which below matches sub-domains but not example.com
    // itself.
    if (entryHost.rfind("*.", 0) == 0) entryHost.erase(0, 1);
    if (entryHost.empty()) continue;
    if (entryHost.front() == '.') {
      if (host.size() > entryHost.size() && host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0) {
        return {};
      }
      continue;
    }
    if (host == entryHost) return {};
    // A bare name also matches its sub-domains: "example.com" matches "a.example.com" but not
    // "badexample.com", because of the dot check.
    if (host.size() > entryHost.size() + 1 && host[host.size() - entryHost.size() - 1] == '.' &&
        host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0) {
      return {};
    }
  }
  if (proxyUrl.find("://") == std::string::npos) proxyUrl = "http://" + proxyUrl;
  return proxyUrl;
}

}  // namespace quillan::relay
