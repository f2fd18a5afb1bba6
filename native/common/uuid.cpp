/*
 * Turns bytes from the platform's random source into lower-case hex text, either as a plain token
 * or as a version 4 UUID, and checks whether text has one of the accepted UUID layouts; both
 * generators write each byte as two digits from kHex, high nibble first.
 */
#include "common/uuid.h"

#include <stdexcept>

#include "common/text.h"
#include "platform/platform.h"

namespace quillan {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string randomHex(std::size_t size) {
  std::string bytes(size, '\0');
  if (!platform::randomBytes(bytes.data(), bytes.size())) {
    throw std::runtime_error("the system's random source failed");
  }
  std::string out;
  out.reserve(size * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string newUuidV4() {
  unsigned char b[16];
  if (!platform::randomBytes(b, sizeof b)) throw std::runtime_error("the system's random source failed");
  // Keeps the low nibble and sets the high one to 4, so the first digit of the third group is
  // always 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Forces the top two bits to 10, so the fourth group always starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

bool isUuidText(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (hexValue(c) < 0) return false;
    }
    return true;
  }
  if (s.size() == 36 + 9) {
    if (asciiLower(s.substr(0, 9)) != "urn:uuid:") return false;
    s = s.substr(9);
  } else if (s.size() == 36 + 2) {
    // Only the middle 36 characters are checked; the first and last may be anything.
    s = s.substr(1, 36);
  } else if (s.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < 36; ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : hexValue(s[i]) < 0) return false;
  }
  return true;
}

}  // namespace quillan
