#include "services/app/browser_url.h"

#include <string>

#include "common/text.h"
#include "common/url.h"
#include "settings.h"
#include "shell/method_registry.h"

namespace quillan::desktop {

namespace {

// A mail address as the system's mail program reads it: one recipient before "?", then header
// fields "name=value" joined by "&", every part percent-encoded. Only a message to the support
// address may be started, with the subject and body the page wrote; the page cannot add a
// recipient or a header (another "to", "cc", "bcc", "attach" naming a file of the user's, ...).
void checkMailAddress(std::string_view url, std::string_view rest, std::string_view supportAddress) {
  auto refuse = [&]() {
    throw NativeError("refusing to open " + quoteText(url) + ": only a message to " + std::string(supportAddress) +
                      ", with a subject and a body, can be written");
  };
  if (supportAddress.empty()) refuse();
  // No fragment, and no separators some mail programs read beside "&".
  if (rest.find('#') != std::string_view::npos) refuse();
  std::size_t question = rest.find('?');
  std::string_view to = rest.substr(0, question);
  auto recipient = url::unescape(to, false);
  if (!recipient || asciiLower(*recipient) != asciiLower(supportAddress)) refuse();
  if (question == std::string_view::npos) return;

  std::string_view query = rest.substr(question + 1);
  if (query.find_first_of("?;") != std::string_view::npos) refuse();
  bool sawSubject = false, sawBody = false;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view field = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (field.empty()) {
      if (query.empty()) break;
      refuse();
    }
    std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) refuse();
    auto name = url::unescape(field.substr(0, eq), false);
    auto value = url::unescape(field.substr(eq + 1), false);
    if (!name || !value) refuse();
    const std::string key = asciiLower(*name);
    if (key == "subject" && !sawSubject) {
      sawSubject = true;
      // A line break in the subject would start a header of its own in some mail programs.
      if (value->find_first_of("\r\n") != std::string::npos) refuse();
    } else if (key == "body" && !sawBody) {
      sawBody = true;
    } else {
      refuse();
    }
  }
}

}  // namespace

void checkBrowserUrl(std::string_view url) { checkBrowserUrl(url, settings::kSupportEmail); }

void checkBrowserUrl(std::string_view url, std::string_view supportAddress) {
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
  if (scheme == "mailto") {
    checkMailAddress(url, rest, supportAddress);
    return;
  }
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
