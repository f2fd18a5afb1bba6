// Text helpers for error messages: quoting and ASCII case folding.
#pragma once

#include <string>
#include <string_view>

namespace quillan {

// Double-quoted form of `s` for error texts: quotes and backslashes escaped, control
// characters and invalid UTF-8 bytes written as escapes, everything else kept.
std::string quoteText(std::string_view s);

// Lower-cases ASCII letters only.
std::string asciiLower(std::string_view s);

}  // namespace quillan
