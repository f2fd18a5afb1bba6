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

Target checkTarget(std::string_view text, const std::vector<std::string>* allowed) {
  std::string error;
  auto parsed = url::parse(text, &error);
  if (!parsed) throw NativeError("invalid request URL: " + error);
  std::string host = asciiLower(parsed->host);
  const std::string& scheme = parsed->scheme;
  bool isAllowed = allowed ? std::find(allowed->begin(), allowed->end(), host) != allowed->end()
                           : allowedServiceHosts().count(host) > 0;
  if (isAllowed) {
    if (scheme != "https") throw NativeError(host + " must be requested over https");
  } else if (host == "127.0.0.1" || host == "localhost" || host == "::1") {
    if (scheme != "http" && scheme != "https") throw NativeError("unsupported scheme " + quoteText(scheme));
  } else {
    throw NativeError("host " + quoteText(host) + " is not allowed");
  }
  return Target{*parsed, std::string(text), url::redacted(text, *parsed), host};
}

}  // namespace quillan::relay
