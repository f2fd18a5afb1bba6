/*
 * Builds each lookup set on its first call in a function-local static and returns a reference to
 * that one copy.
 */
#include "lookup_sets.h"

#include <algorithm>
#include <cctype>

#include "settings.h"

namespace quillan {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

const std::set<std::string>& allowedServiceHosts() {
  static const std::set<std::string> hosts = [] {
    std::string h = lower(settings::kServiceHost);
    if (h.rfind("www.", 0) == 0) h = h.substr(4);
    return std::set<std::string>{h, "www." + h};
  }();
  return hosts;
}

const std::set<std::string>& supportedImageExtensions() {
  static const std::set<std::string> exts{".jpg", ".jpeg", ".png", ".webp", ".bmp", ".heic", ".heif"};
  return exts;
}

}  // namespace quillan
