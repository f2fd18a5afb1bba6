/*
 * Text and encoding helpers: quoting strings for messages, ASCII lower-casing, Base64 encoding and
 * decoding, random hex text, version-4 UUIDs and recognising UUID text. Quoting walks its input as
 * UTF-8 through utf8Sequence, so valid characters keep their bytes and invalid bytes show as \xNN.
 * Decoding first tries base64DecodeFast on well-formed input and falls back to a decoder that
 * skips line breaks and names the offset of the first bad byte. Random values come from
 * platform::randomBytes, and a failure there throws std::runtime_error.
 */
#include "app_util.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "platform/platform.h"

namespace quillan {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the UTF-8 sequence starting at s[i] and its code point, or 0 when invalid.
std::size_t utf8Sequence(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  char32_t v;
  // Lead bytes 0xC2–0xDF start two-byte, 0xE0–0xEF three-byte and 0xF0–0xF4 four-byte sequences.
  // 0xC0 and 0xC1 could only begin overlong two-byte forms, so leaving them out spares a later
  // check; continuation bytes 0x80–0xBF and bytes from 0xF5 up return 0.
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid, so no byte past the end is read.
  if (i + len > s.size()) return 0;
  // Each continuation byte must be 10xxxxxx and adds six bits: E2 82 AC gives 0x02, then 0x82,
  // then 0x20AC.
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return len;
}

void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = utf8Sequence(s, i, &cp);
    if (len == 0) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          appendHexByte(out, static_cast<unsigned char>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
          out += "\\u00";
          out += kHex[(cp >> 4) & 15];
          out += kHex[cp & 15];
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Standard alphabet with "=" padding: every three bytes make four characters, one trailing byte
// makes two characters and "==", two make three and "=". "Ma" (4D 61) gives "TWE=".
std::string base64Encode(const void* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    std::uint32_t v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// Decodes well-formed input (no line breaks, length a multiple of four, padding only at the
// end) quickly; returns false for anything else so the careful decoder can report the fault.
bool base64DecodeFast(std::string_view text, std::string& out, std::size_t start) {
  // Built once; every byte outside the alphabet, "=" included, maps to -1.
  static const auto table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 256; ++c) t[c] = static_cast<signed char>(base64Value(static_cast<char>(c)));
    return t;
  }();
  std::size_t n = text.size();
  if (n % 4 != 0) return false;
  std::size_t pad = 0;
  // Only the last quantum may hold padding; an "=" anywhere earlier maps to -1 and sends the input
  // to the careful decoder.
  if (n >= 4 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  // Sized for the unpadded maximum first and trimmed to what was written at the end, so "TWE="
  // ends at two bytes.
  out.resize(start + n / 4 * 3);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + start;
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t full = pad ? n - 4 : n;
  for (std::size_t i = 0; i < full; i += 4) {
    int a = table[src[i]], b = table[src[i + 1]], c = table[src[i + 2]], d = table[src[i + 3]];
    // The OR of the four values is negative only when one of them is -1.
    if ((a | b | c | d) < 0) {
      out.resize(start);
      return false;
    }
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (b << 12) | (c << 6) | d;
    *dst++ = static_cast<unsigned char>(v >> 16);
    *dst++ = static_cast<unsigned char>(v >> 8);
    *dst++ = static_cast<unsigned char>(v);
  }
  if (pad) {
    const unsigned char* q = src + n - 4;
    int a = table[q[0]], b = table[q[1]], c = pad == 1 ? table[q[2]] : 0;
    if ((a | b | c) < 0) {
      out.resize(start);
      return false;
    }
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (b << 12) | (c << 6);
    *dst++ = static_cast<unsigned char>(v >> 16);
    if (pad == 1) *dst++ = static_cast<unsigned char>(v >> 8);
  }
  out.resize(static_cast<std::size_t>(dst - reinterpret_cast<unsigned char*>(out.data())));
  return true;
}

}  // namespace

// On failure the fast path shrinks `out` back to its old size and the careful path decodes into
// its own string, so `out` is unchanged whenever false is returned.
bool base64DecodeAppend(std::string_view text, std::string& out, std::string* error) {
  std::size_t start = out.size();
  if (base64DecodeFast(text, out, start)) return true;
  auto decoded = base64Decode(text, error);
  if (!decoded) return false;
  out += *decoded;
  return true;
}

// Skips CR and LF anywhere. "=" may fill only the third and fourth places of a quantum, nothing
// but line breaks may follow a padded quantum, and the error names the offending byte: "TW=E"
// fails at byte 3.
std::optional<std::string> base64Decode(std::string_view text, std::string* error) {
  {
    std::string out;
    if (base64DecodeFast(text, out, 0)) return out;
  }
  auto fail = [&](std::size_t at) -> std::optional<std::string> {
    if (error) *error = "illegal base64 data at input byte " + std::to_string(at);
    return std::nullopt;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<int, 4> quad{};
  std::size_t n = 0;        // characters in the current quantum
  std::size_t pad = 0;      // '=' seen in the current quantum
  bool finished = false;    // a padded quantum ended the data
  std::size_t quantumStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (finished) return fail(i);
    if (n == 0) quantumStart = i;
    if (c == '=') {
      // Padding may only fill the last one or two places of a quantum.
      if (n < 2) return fail(i);
      ++pad;
      quad[n++] = 0;
    } else {
      int v = base64Value(c);
      if (v < 0 || pad > 0) return fail(i);
      quad[n++] = v;
    }
    if (n == 4) {
      std::uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += static_cast<char>((v >> 16) & 0xFF);
      if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
      if (pad < 1) out += static_cast<char>(v & 0xFF);
      if (pad > 0) finished = true;
      n = 0;
      pad = 0;
    }
  }
  // A lone leftover character fails at its own offset ("TWFuT" at 4); two or three leftovers fail
  // at the end of the input ("TWE" at 3).
  if (n != 0) return fail(n == 1 ? quantumStart : text.size());
  return out;
}

// Makes twice as many lowercase hex digits as bytes requested: randomHex(8) gives 16 characters.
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
  // Sets the version nibble to 4 and the variant bits to 10, as RFC 4122 requires for random
  // UUIDs.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// Accepts 32 hex digits, the 36-character hyphenated form, that form with one character on each
// side (the outer characters are not examined) and with a "urn:uuid:" prefix in any case. Version
// and variant are not checked.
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
