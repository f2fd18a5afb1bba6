// Standard Base64 (RFC 4648 alphabet), the form bytes take on the bridge.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillan {

// Padded, no line breaks.
std::string base64Encode(const void* data, std::size_t size);
inline std::string base64Encode(std::string_view bytes) { return base64Encode(bytes.data(), bytes.size()); }

// Decodes standard, padded Base64. Line breaks (CR, LF) are skipped. On bad input returns
// nullopt and sets `error` to "illegal base64 data at input byte N".
std::optional<std::string> base64Decode(std::string_view text, std::string* error = nullptr);
// The same, appending the bytes to `out` (left unchanged on failure).
bool base64DecodeAppend(std::string_view text, std::string& out, std::string* error = nullptr);

}  // namespace quillan
