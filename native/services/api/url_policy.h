// Which addresses the relay may reach, checked before anything is sent and again for every
// redirect it is asked to follow. The relay reaches the service and the hosted backend and
// nothing else: exactly their origins (scheme, host and port), so that a build talking to a
// local service cannot be steered at whatever else listens on this machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"

namespace quillan::relay {

// One origin the relay may reach: lower-case scheme, lower-case host without the brackets of an
// IPv6 literal, and the port without leading zeros (the scheme's default when the address names
// none). An empty port stands for any port; only tests, whose servers take ports of their own,
// write such origins.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Reads "scheme://host[:port]" with an optional path (ignored); a port of "*" stands for any
// port. Throws NativeError "invalid origin %q: ..." for anything else.
Origin parseOrigin(std::string_view text);
std::vector<Origin> parseOrigins(const std::vector<std::string>& texts);

// "http://127.0.0.1:8787", "https://[::1]:443", "http://localhost:*".
std::string originText(const Origin& o);

// What a build may reach: the origins of its service API address and of its hosted backend, and
// the service host and its "www." form over https on the default port. Addresses that do not
// parse add nothing.
std::vector<Origin> originsOfBuild(std::string_view apiBaseUrl, std::string_view backendUrl,
                                   std::string_view serviceHost);

// The origins of this build's settings, filled once.
const std::vector<Origin>& allowedOrigins();

// "127.0.0.1", "localhost" and "::1", compared lower-case and without brackets.
bool isLoopbackName(std::string_view host);

// An address that passed the check.
struct Target {
  url::Url parsed;
  std::string text;      // the address as given
  std::string redacted;  // for error texts
  std::string host;      // lower-case, without brackets
};

// Throws NativeError: "invalid request URL: ...", "host %q is not allowed" (no allowed origin
// has the host), "%s must be requested over https" (the host is allowed over https only),
// "unsupported scheme %q", or "origin %q is not allowed" (the host is allowed, but not on this
// scheme and port).
Target checkTarget(std::string_view text, const std::vector<Origin>& allowed);
inline Target checkTarget(std::string_view text) { return checkTarget(text, allowedOrigins()); }

inline void checkRequestUrl(std::string_view url) { checkTarget(url); }

// Two checked addresses share an origin: same scheme, host and port (the scheme's default port
// when none is written).
bool sameOrigin(const Target& a, const Target& b);

}  // namespace quillan::relay
