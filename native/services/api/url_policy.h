// Which addresses the relay may reach, checked before anything is sent and again for every
// redirect it is asked to follow.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"

namespace quillan::relay {

// The service's host and its "www." form, lower-case; settings of the build, filled once.
const std::set<std::string>& allowedServiceHosts();

// True when the build's own service address is on a loopback host (the default build talks to
// the bundled local service). Only then may the relay reach loopback addresses: a release build
// must not be steerable at whatever else listens locally.
bool buildServiceIsOnLoopback();

// "127.0.0.1", "localhost" and "::1", compared lower-case and without brackets.
bool isLoopbackName(std::string_view host);

// An address that passed the check.
struct Target {
  url::Url parsed;
  std::string text;      // the address as given
  std::string redacted;  // for error texts
  std::string host;      // lower-case, without brackets
};

// Throws NativeError: "invalid request URL: ...", "%s must be requested over https",
// "unsupported scheme %q", "host %q is not allowed". `allowed` replaces the build's hosts
// when given (tests); `allowLoopback` says whether loopback hosts may be reached.
Target checkTarget(std::string_view text, const std::vector<std::string>* allowed, bool allowLoopback);
inline Target checkTarget(std::string_view text, const std::vector<std::string>* allowed = nullptr) {
  return checkTarget(text, allowed, buildServiceIsOnLoopback());
}

inline void checkRequestUrl(std::string_view url) { checkTarget(url); }

// Two checked addresses share an origin: same scheme, host and port (the scheme's default port
// when none is written).
bool sameOrigin(const Target& a, const Target& b);

}  // namespace quillan::relay
