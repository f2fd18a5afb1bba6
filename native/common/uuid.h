// Random identifiers: version 4 UUIDs and hex tokens from the system's random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillan {

// A random version 4 UUID in its 36-character lower-case hyphenated form. Throws
// std::runtime_error if the system's random source fails.
std::string newUuidV4();

// True when `s` is a UUID in one of the accepted text forms: 36 characters with hyphens at
// positions 9, 14, 19 and 24; 32 hexadecimal digits; 38 characters whose middle 36 are the
// hyphenated form (as with braces); or "urn:uuid:" (any case) followed by the hyphenated form.
// Hexadecimal digits may be in either case.
bool isUuidText(std::string_view s);

// Hex text of `size` random bytes from the system's random source (throws on failure).
std::string randomHex(std::size_t size);

}  // namespace quillan
