// Small text helpers shared by the native services: quoting for error texts, Base64 and UUIDs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillan {

// Double-quoted form of `s` for error texts: quotes and backslashes escaped, control
// characters and invalid UTF-8 bytes written as escapes, everything else kept.
std::string quoteText(std::string_view s);

// Lower-cases ASCII letters only.
std::string asciiLower(std::string_view s);

// Standard Base64 (RFC 4648 alphabet) with padding, no line breaks.
std::string base64Encode(const void* data, std::size_t size);
inline std::string base64Encode(std::string_view bytes) { return base64Encode(bytes.data(), bytes.size()); }

// Decodes standard, padded Base64. Line breaks (CR, LF) are skipped. On bad input returns
// nullopt and sets `error` to "illegal base64 data at input byte N".
std::optional<std::string> base64Decode(std::string_view text, std::string* error = nullptr);
// The same, appending the bytes to `out` (left unchanged on failure).
bool base64DecodeAppend(std::string_view text, std::string& out, std::string* error = nullptr);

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
