#include "services/app/browser_url.h"

#include <string>

#include "common/text.h"
#include "shell/method_registry.h"

namespace quillan::desktop {

void checkBrowserUrl(std::string_view url) {
  auto refuse = [&]() {
    throw NativeError("refusing to open " + quoteText(url) + ": only http, https and mailto addresses can be opened");
  };
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) refuse();
  }
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) refuse();
  std::string scheme = asciiLower(url.substr(0, colon));
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) refuse();
  }
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return;
  if (scheme != "http" && scheme != "https") refuse();
  // A web address needs a host.
  if (rest.substr(0, 2) != "//") refuse();
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : rest.find_first_of("/?#", 2) - 2);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority.front() == ':') refuse();
}

}  // namespace quillan::desktop
