// Which addresses the relay may reach, checked before anything is sent.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"

namespace quillan::relay {

// The service's host and its "www." form, lower-case; settings of the build, filled once.
const std::set<std::string>& allowedServiceHosts();

// An address that passed the check.
struct Target {
  url::Url parsed;
  std::string text;      // the address as given
  std::string redacted;  // for error texts
  std::string host;      // lower-case, without brackets
};

// Throws NativeError: "invalid request URL: ...", "%s must be requested over https",
// "unsupported scheme %q", "host %q is not allowed". `allowed` replaces the build's hosts
// when given (tests).
Target checkTarget(std::string_view text, const std::vector<std::string>* allowed = nullptr);

inline void checkRequestUrl(std::string_view url) { checkTarget(url); }

}  // namespace quillan::relay
