/*
 * Encodes bytes as padded standard Base64 and decodes it back along two paths. Both public
 * decoders first try base64DecodeFast, which accepts only text with no line breaks, a length that
 * is a multiple of four and padding confined to the last quantum. When it refuses, base64Decode
 * walks the text one character at a time so it can skip CR/LF and name the first offending byte.
 * base64DecodeAppend reuses base64Decode for that slow path and appends the result, so `out` grows
 * only on success.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace quillan {

namespace {

// Maps one alphabet character to its 6-bit value ('A'→0, 'a'→26, '0'→52, '+'→62, '/'→63); -1 for
// anything else, including '=' and line breaks, which the callers handle themselves.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(const void* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  // Each started group of three bytes becomes four characters: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Packs three bytes into 24 bits and emits four 6-bit slices from high to low: "Man" =
    // 0x4D616E gives 19, 22, 5, 46 → "TWFu".
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left fills two characters, the second padded with zero bits, and "==" completes the
  // quantum: "M" → "TQ==".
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
  // Built once on first use: 256 entries indexed by the unsigned byte, -1 outside the alphabet, so
  // each character costs one load.
  static const auto table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 256; ++c) t[c] = static_cast<signed char>(base64Value(static_cast<char>(c)));
    return t;
  }();
  std::size_t n = text.size();
  if (n % 4 != 0) return false;
  std::size_t pad = 0;
  // Padding is read from the last two characters only; an '=' anywhere earlier maps to -1 in the
  // table and rejects the input.
  if (n >= 4 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  // Sized for three bytes per quantum; the final resize trims what padding removes.
  out.resize(start + n / 4 * 3);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + start;
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  // A padded last quantum is decoded separately below, so the main loop stops four characters
  // short.
  std::size_t full = pad ? n - 4 : n;
  for (std::size_t i = 0; i < full; i += 4) {
    int a = table[src[i]], b = table[src[i + 1]], c = table[src[i + 2]], d = table[src[i + 3]];
    // Any -1 makes the OR negative; cutting `out` back to `start` keeps the caller's earlier bytes
    // and lets the careful decoder run.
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
  // dst minus the buffer start is the byte count actually written: "TQ==" reserves 3 bytes but
  // writes 1.
  out.resize(static_cast<std::size_t>(dst - reinterpret_cast<unsigned char*>(out.data())));
  return true;
}

}  // namespace

// The caller's size marks where the fast path writes; the slow path's copy is appended only once
// it fully succeeds.
bool base64DecodeAppend(std::string_view text, std::string& out, std::string* error) {
  std::size_t start = out.size();
  if (base64DecodeFast(text, out, start)) return true;
  auto decoded = base64Decode(text, error);
  if (!decoded) return false;
  out += *decoded;
  return true;
}

std::optional<std::string> base64Decode(std::string_view text, std::string* error) {
  {
    std::string out;
    if (base64DecodeFast(text, out, 0)) return out;
  }
  // Reported positions are zero-based indices into `text`, line breaks included.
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
    // Line breaks are skipped anywhere, even after the final padded quantum; any other character
    // after it fails at its own index.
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
    // A full quantum yields three bytes minus one per '='; a padded quantum ends the data.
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
  // A single leftover character cannot hold a byte, so the error points where its quantum began;
  // two or three leftovers report the text's end: "TWF" fails at 3.
  if (n != 0) return fail(n == 1 ? quantumStart : text.size());
  return out;
}

}  // namespace quillan
