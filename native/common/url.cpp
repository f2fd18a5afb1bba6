/*
 * Parses URL text into a Url by peeling parts off in turn: the fragment after the first '#', a
 * scheme ended by ':' when only scheme characters precede it, the query after the first '?', then
 * an authority when the rest starts with exactly two slashes. The authority splits at its last '@'
 * into userinfo and host, and parseHostPort separates the port. redacted relies on the positions
 * parse records in the original text. parseIp and isLoopbackHost classify numeric hosts, while
 * parseQuery, queryEscape and encodeQuerySorted decode and rebuild form-encoded queries.
 */
#include "common/url.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace quillan::url {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes at or above 0x80 pass so non-ASCII names are accepted. strchr also matches the terminating
// NUL, hence the explicit '\0' test. '%' is not listed; parseHostPort checks it first to report it
// as an escape.
bool validHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (isUnreserved(c)) return true;
  return std::strchr("!$&'()*+,;=:[]<>\"", c) != nullptr && c != '\0';
}

bool validUserinfoChar(char c) {
  if (isUnreserved(c)) return true;
  return std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr && c != '\0';
}

// Host part of an authority (after any userinfo): checks the port and the characters.
bool parseHostPort(std::string_view hostport, Url& u, std::string& reason) {
  std::string_view host = hostport;
  std::string_view colonPort;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      reason = "missing ']' in host";
      return false;
    }
    colonPort = host.substr(close + 1);
    // Drops both brackets: "[::1]:80" gives host "::1" and colonPort ":80".
    host = host.substr(1, close - 1);
    if (!colonPort.empty() && colonPort.front() != ':') {
      reason = "invalid port " + quoteText(colonPort) + " after host";
      return false;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!colonPort.empty()) {
    for (char c : colonPort.substr(1)) {
      if (!isDigit(c)) {
        reason = "invalid port " + quoteText(colonPort) + " after host";
        return false;
      }
    }
    u.port = std::string(colonPort.substr(1));
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      reason = "invalid URL escape " + quoteText(host.substr(i, 3));
      return false;
    }
    if (!validHostChar(c)) {
      reason = "invalid character " + quoteText(std::string_view(&host[i], 1)) + " in host name";
      return false;
    }
  }
  u.host = std::string(host);
  return true;
}

// Only checks that each '%' has two hex digits after it; the text stays undecoded. "%4" at the end
// fails, and the reason quotes up to three characters from the '%'.
bool checkEscapes(std::string_view s, std::string& reason) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      reason = "invalid URL escape " + quoteText(s.substr(i, 3));
      return false;
    }
  }
  return true;
}

}  // namespace

// Each "%HH" becomes one raw byte: "a%2Fb+c" gives "a/b c" with plusIsSpace and "a/b+c" without. A
// '%' with fewer than two characters after it, or a non-hex digit, gives nullopt.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Url> parse(std::string_view text, std::string* error) {
  std::string reason;
  auto fail = [&](const std::string& why) -> std::optional<Url> {
    if (error) *error = "parse " + quoteText(text) + ": " + why;
    return std::nullopt;
  };
  // Raw bytes below 0x20 and DEL are refused before any splitting.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  // The first '#' starts the fragment, so any later '#' stays inside it.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.rawFragment = std::string(rest.substr(hash + 1));
    if (!checkEscapes(u.rawFragment, reason)) return fail(reason);
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "."; ended by ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = asciiLower(rest.substr(0, i));
      u.schemeEnd = i + 1;
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without a leading '/', a scheme makes the rest opaque ("mailto:x" keeps "x"). Without a
  // scheme, a ':' before any '/' is refused: "1a:b" fails, since its first segment would read as a
  // scheme.
  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  // Exactly two slashes start an authority; "///x" is read as a path.
  if (rest.substr(0, 2) == "//" && rest.substr(0, 3) != "///") {
    u.hasAuthority = true;
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    // Offset of the authority in `text`, valid because `authority` is a view into it; passwordPos
    // is counted from here for redacted.
    std::size_t authorityPos = static_cast<std::size_t>(authority.data() - text.data());
    std::string_view hostport = authority;
    // The last '@' splits userinfo from host, so "a@b@h" keeps "a@b" as userinfo.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      for (char c : userinfo) {
        if (!validUserinfoChar(c)) return fail("net/url: invalid userinfo");
      }
      std::string_view user = userinfo;
      // The password is only checked for valid escapes and never stored; its raw position and
      // length are kept instead.
      if (std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        user = userinfo.substr(0, colon);
        u.hasPassword = true;
        u.passwordPos = authorityPos + colon + 1;
        u.passwordLen = userinfo.size() - colon - 1;
        if (!unescape(userinfo.substr(colon + 1), false)) return fail("invalid URL escape in password");
      }
      auto decoded = unescape(user, false);
      if (!decoded) return fail("invalid URL escape in user name");
      u.username = *decoded;
      hostport = authority.substr(at + 1);
    }
    if (!parseHostPort(hostport, u, reason)) return fail(reason);
  }
  if (!checkEscapes(rest, reason)) return fail(reason);
  u.rawPath = std::string(rest);
  return u;
}

// asciiLower keeps the scheme's length, so the password's recorded position is still right after
// the first replacement. schemeEnd - 1 leaves the ':' in place.
std::string redacted(std::string_view text, const Url& u) {
  std::string out(text);
  if (u.schemeEnd > 0) out.replace(0, u.schemeEnd - 1, u.scheme);
  if (u.hasPassword) out.replace(u.passwordPos, u.passwordLen, "xxxxx");
  return out;
}

bool parseIp(std::string_view text, unsigned char out[16], bool* isV4) {
  auto parseV4 = [](std::string_view s, unsigned char* dst) {
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
      if (i >= s.size() || !isDigit(s[i])) return false;
      int v = 0, digits = 0;
      while (i < s.size() && isDigit(s[i])) {
        if (digits > 0 && v == 0) return false;  // no leading zeros
        v = v * 10 + (s[i] - '0');
        if (v > 255) return false;
        ++i;
        ++digits;
      }
      dst[parts++] = static_cast<unsigned char>(v);
      if (parts < 4) {
        if (i >= s.size() || s[i] != '.') return false;
        ++i;
      }
    }
    return i == s.size();
  };
  std::memset(out, 0, 16);
  if (text.find(':') == std::string_view::npos) {
    if (!parseV4(text, out + 12)) return false;
    out[10] = out[11] = 0xFF;
    if (isV4) *isV4 = true;
    return true;
  }
  if (isV4) *isV4 = false;
  // IPv6: up to eight groups, one "::", an optional trailing dotted IPv4.
  unsigned char words[16] = {};
  // n counts bytes written to `words`, two per group; gap is the byte index where "::" stood, or
  // -1.
  int n = 0, gap = -1;
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap = 0;
    i = 2;
    if (i == text.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  }
  while (i < text.size()) {
    if (n == 16) return false;
    std::size_t end = text.find(':', i);
    std::string_view group = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    // A dotted group must come last and needs four free bytes (n ≤ 12).
    if (group.find('.') != std::string_view::npos) {
      if (n > 12 || end != std::string_view::npos || !parseV4(group, words + n)) return false;
      n += 4;
      i = text.size();
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    int v = 0;
    for (char c : group) {
      int h = hexValue(c);
      if (h < 0) return false;
      v = v * 16 + h;
    }
    words[n++] = static_cast<unsigned char>(v >> 8);
    words[n++] = static_cast<unsigned char>(v & 0xFF);
    if (end == std::string_view::npos) {
      i = text.size();
      break;
    }
    i = end + 1;
    // A ':' right after a separator is the "::"; only one is allowed, and it may end the text
    // ("1::").
    if (i < text.size() && text[i] == ':') {
      if (gap >= 0) return false;
      gap = n;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;  // trailing single ":"
    }
  }
  if (gap < 0) {
    if (n != 16) return false;
    std::memcpy(out, words, 16);
    return true;
  }
  // With "::" there must be fewer than eight groups. Bytes before the gap go to the front, the
  // rest to the end, zeros between: "1::2" gives words 00 01 00 02, gap 2, tail 2 → 00 01, twelve
  // zeros, 00 02.
  if (n == 16) return false;
  int tail = n - gap;
  std::memcpy(out, words, static_cast<std::size_t>(gap));
  std::memcpy(out + 16 - tail, words + gap, static_cast<std::size_t>(tail));
  return true;
}

std::string stripBrackets(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// Expects the host without brackets, which parseIp refuses. IPv4 and IPv4-mapped addresses count
// when the first octet is 127; IPv6 only as exactly ::1; "localhost" in any case.
bool isLoopbackHost(std::string_view host) {
  if (asciiLower(host) == "localhost") return true;
  unsigned char ip[16];
  bool v4 = false;
  if (!parseIp(host, ip, &v4)) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(ip, mapped, 12) == 0) return ip[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip, one, 16) == 0;
}

// Pairs split on '&'. Empty pairs, pairs containing ';' and pairs with a bad escape are skipped; a
// pair without '=' gets an empty value: "a=1&b&c=%zz" → (a,"1"), (b,"").
QueryPairs parseQuery(std::string_view rawQuery) {
  QueryPairs out;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto k = unescape(key, true);
    auto v = unescape(value, true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// Every other byte, non-ASCII included, becomes upper-case %HH: "a b/é" → "a+b%2F%C3%A9".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char c : s) {
    if (isUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// stable_sort compares names only, so equal names keep their input order; each pair is written
// with '=', even for an empty value.
std::string encodeQuerySorted(const QueryPairs& pairs) {
  QueryPairs sorted = pairs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

}  // namespace quillan::url
