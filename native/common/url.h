// A strict URL reader for checking addresses before anything is sent, and the query-string
// codec (application/x-www-form-urlencoded) used when rewriting addresses. The relay lets curl's
// URL API read each address too and refuses any that the two read differently; this reader
// stays for its error texts, which say what is wrong where curl's only say that something is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillan::url {

struct Url {
  std::string scheme;        // lower-cased
  bool hasAuthority = false;  // "//" followed
  std::string username;      // decoded
  bool hasPassword = false;
  std::string host;          // as written, without the brackets of an IPv6 literal
  std::string port;          // digits, may be empty
  std::string opaque;        // the rest of an address without "//" after its scheme ("mailto:x")
  std::string rawPath;
  bool hasQuery = false;
  std::string rawQuery;      // without "?"
  bool hasFragment = false;
  std::string rawFragment;   // without "#"

  // Position and length of the password in the original text (for redaction).
  std::size_t passwordPos = 0, passwordLen = 0;
  // Where the scheme and its ":" end in the original text (0 when there is no scheme).
  std::size_t schemeEnd = 0;
};

// Reads an absolute or relative address. On failure returns nullopt with `error` set to
// `parse "<text>": <reason>`.
std::optional<Url> parse(std::string_view text, std::string* error = nullptr);

// The address as written, with the scheme in lower case and any password replaced by "xxxxx".
std::string redacted(std::string_view text, const Url& u);

// The host without the brackets of an IPv6 literal ("[::1]" → "::1").
std::string stripBrackets(std::string host);

// True for "localhost", 127.0.0.0/8 and ::1 (and IPv4-mapped 127.x.x.x).
bool isLoopbackHost(std::string_view host);

// Parses a numeric IPv4 or IPv6 address (no brackets, no zone) into 16 bytes (IPv4 is stored
// as an IPv4-mapped IPv6 address). Returns false when `text` is not an address.
bool parseIp(std::string_view text, unsigned char out[16], bool* isV4 = nullptr);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits a raw query into decoded pairs in order; malformed pairs are dropped.
QueryPairs parseQuery(std::string_view rawQuery);
// Percent-encodes a query component: unreserved characters stay, space becomes "+".
std::string queryEscape(std::string_view s);
// Encodes pairs sorted by name (values of one name keep their order).
std::string encodeQuerySorted(const QueryPairs& pairs);
// Decodes percent escapes; `plusIsSpace` for query components. nullopt on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace);

}  // namespace quillan::url
