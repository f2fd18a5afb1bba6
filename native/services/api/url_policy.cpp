/*
 * Turns written origins into normalized Origin records and checks request addresses against a list
 * of them. parseOrigin takes a trailing ":*" off the authority before the URL reader sees it, then
 * lower-cases the host and strips leading zeros from the port. originsOfBuild builds the build's
 * list from its settings, and allowedOrigins keeps that list once it is made. checkTarget narrows
 * the allowed origins by host, then scheme, then port, so the error names the first part that
 * failed to match. sameOrigin compares two checked targets with the same port rule.
 */
#include "services/api/url_policy.h"

#include <algorithm>

#include "common/text.h"
#include "settings.h"
#include "shell/method_registry.h"

namespace quillan::relay {

namespace {

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// "0443" and "443" name the same port; an empty port is the scheme's default.
std::string effectivePort(const std::string& scheme, const std::string& written) {
  // Worked examples: ("https", "") gives "443", ("http", "0080") gives "80", and ("http", "000")
  // gives "0", because no nonzero digit is found.
  if (written.empty()) return defaultPort(scheme);
  std::size_t nz = written.find_first_not_of('0');
  return nz == std::string::npos ? "0" : written.substr(nz);
}

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

Origin parseOrigin(std::string_view text) {
  auto fail = [&](const std::string& why) -> Origin {
    throw NativeError("invalid origin " + quoteText(text) + ": " + why);
  };
  // A port of "*" is no port to the URL reader; it is taken off and remembered.
  std::string written(text);
  bool anyPort = false;
  std::size_t authorityStart = written.find("://");
  if (authorityStart != std::string::npos) {
    authorityStart += 3;
    std::size_t authorityEnd = written.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = written.size();
    if (authorityEnd - authorityStart >= 2 && written.compare(authorityEnd - 2, 2, ":*") == 0) {
      anyPort = true;
      written.erase(authorityEnd - 2, 2);
    }
  }
  std::string error;
  auto parsed = url::parse(written, &error);
  if (!parsed) return fail(error);
  if (!isWebScheme(parsed->scheme)) return fail("the scheme must be http or https");
  if (!parsed->hasAuthority || parsed->host.empty()) return fail("no host");
  if (!parsed->username.empty() || parsed->hasPassword) return fail("user information is not part of an origin");
  // An any-port origin is stored with an empty port, which checkTarget and originText read as
  // "any". The host is lower-cased here because checkTarget lower-cases request hosts before
  // comparing them.
  Origin o{parsed->scheme, asciiLower(parsed->host), anyPort ? "" : effectivePort(parsed->scheme, parsed->port)};
  return o;
}

std::vector<Origin> parseOrigins(const std::vector<std::string>& texts) {
  std::vector<Origin> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(parseOrigin(t));
  return out;
}

std::string originText(const Origin& o) {
  // A host containing ':' can only be an IPv6 literal, so its brackets are put back; an empty port
  // is printed as "*".
  std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  return o.scheme + "://" + host + ":" + (o.port.empty() ? "*" : o.port);
}

std::vector<Origin> originsOfBuild(std::string_view apiBaseUrl, std::string_view backendUrl,
                                   std::string_view serviceHost) {
  std::vector<Origin> out;
  auto add = [&](const Origin& o) {
    // Duplicates are dropped, for example when the API and backend addresses share an origin or
    // the service host repeats one of them.
    if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
  };
  for (std::string_view address : {apiBaseUrl, backendUrl}) {
    try {
      Origin o = parseOrigin(address);
      // A settings address always names one port, even if written with "*".
      if (!o.port.empty()) add(o);
    } catch (const NativeError&) {
      // A setting that is no web address makes nothing reachable.
    }
  }
  std::string host = asciiLower(serviceHost);
  if (host.rfind("www.", 0) == 0) host = host.substr(4);
  if (!host.empty()) {
    add(Origin{"https", host, "443"});
    add(Origin{"https", "www." + host, "443"});
  }
  return out;
}

const std::vector<Origin>& allowedOrigins() {
  // A function-local static is initialized once, on first call, and C++ makes that initialization
  // thread-safe.
  static const std::vector<Origin> origins =
      originsOfBuild(settings::kApiBaseUrl, settings::kBackendUrl, settings::kServiceHost);
  return origins;
}

bool isLoopbackName(std::string_view host) {
  const std::string h = asciiLower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

Target checkTarget(std::string_view text, const std::vector<Origin>& allowed) {
  std::string error;
  auto parsed = url::parse(text, &error);
  if (!parsed) throw NativeError("invalid request URL: " + error);
  const std::string host = asciiLower(parsed->host);
  const std::string& scheme = parsed->scheme;

  std::vector<const Origin*> sameHost;
  for (const Origin& o : allowed) {
    if (o.host == host) sameHost.push_back(&o);
  }
  // An empty host is refused even if some origin has an empty host.
  if (host.empty() || sameHost.empty()) throw NativeError("host " + quoteText(host) + " is not allowed");

  std::vector<const Origin*> sameScheme;
  for (const Origin* o : sameHost) {
    if (o->scheme == scheme) sameScheme.push_back(o);
  }
  // If no same-host origin uses this scheme, then either all of them are https, which gives the
  // https error, or the scheme is not http or https. Otherwise, for example an http-only host
  // asked over https, sameScheme stays empty and the port check below fails with the origin error.
  if (sameScheme.empty()) {
    bool httpsOnly = std::all_of(sameHost.begin(), sameHost.end(), [](const Origin* o) { return o->scheme == "https"; });
    if (httpsOnly) throw NativeError(host + " must be requested over https");
    if (!isWebScheme(scheme)) throw NativeError("unsupported scheme " + quoteText(scheme));
  }
  const std::string port = effectivePort(scheme, parsed->port);
  bool portAllowed = std::any_of(sameScheme.begin(), sameScheme.end(),
                                 [&](const Origin* o) { return o->port.empty() || o->port == port; });
  if (!portAllowed) throw NativeError("origin " + quoteText(originText(Origin{scheme, host, port})) + " is not allowed");
  // The redacted form is kept alongside the original text for use in error messages.
  return Target{*parsed, std::string(text), url::redacted(text, *parsed), host};
}

bool sameOrigin(const Target& a, const Target& b) {
  return a.parsed.scheme == b.parsed.scheme && a.host == b.host &&
         effectivePort(a.parsed.scheme, a.parsed.port) == effectivePort(b.parsed.scheme, b.parsed.port);
}

}  // namespace quillan::relay
