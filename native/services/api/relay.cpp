/*
 * Sends one HTTP request through curl and follows redirects itself. send checks the address
 * against the allowed origins and validates and canonicalizes the caller's headers. For each hop
 * it then builds an easy handle with its proxy and remaining time, and runs it on the current
 * ConnectionPool. The result is either returned as status and body, or its Location target is
 * checked as the next hop. A transport failure, timeout or the redirect limit renews the shared
 * pool through renew, so later requests start on fresh connections.
 */
#include "services/api/relay.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "common/text.h"
#include "common/url.h"
#include "services/api/connection_pool.h"
#include "services/api/url_policy.h"
#include "shell/method_registry.h"

namespace quillan::relay {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 10000;
constexpr long kKeepAliveSeconds = 15;
constexpr long kIdleLifetimeSeconds = 30;
constexpr long kExpectContinueMs = 1000;
constexpr int kMaxRedirects = 10;
constexpr std::size_t kRedirectBodyDrain = 2048;
constexpr const char* kUserAgent = "Quillan Desktop";

// Token characters as in HTTP methods and field names: letters, digits and the listed punctuation.
// The NUL test keeps strchr from matching the string's terminator.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Control characters other than tab, CR and LF included, are refused so that a value cannot start
// another header line.
bool isValidHeaderValue(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t') || b == 0x7F) return false;
  }
  return true;
}

// curl parses the address once more to send it; refuse anything it reads differently.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
};

void parseForCurl(CurlUrl& cu, const Target& t) {
  CURLUcode rc = curl_url_set(cu.h, CURLUPART_URL, t.text.c_str(), 0);
  if (rc != CURLUE_OK) throw NativeError(std::string("invalid request URL: ") + curl_url_strerror(rc));
  char* host = nullptr;
  char* scheme = nullptr;
  curl_url_get(cu.h, CURLUPART_HOST, &host, 0);
  curl_url_get(cu.h, CURLUPART_SCHEME, &scheme, 0);
  std::string h = host ? url::stripBrackets(asciiLower(host)) : std::string();
  std::string s = scheme ? asciiLower(scheme) : std::string();
  curl_free(host);
  curl_free(scheme);
  // Host and scheme as curl reads them must equal those checkTarget produced; otherwise the origin
  // check would have vetted a different address.
  if (h != t.host || s != t.parsed.scheme) {
    throw NativeError("invalid request URL: the address is ambiguous");
  }
}

}  // namespace

// Clamps the caller's timeout: 0 or negative gives 30 s, 250 gives 1 s, and anything over 600000
// gives 10 minutes.
std::chrono::milliseconds timeLimit(std::int64_t timeoutMs) {
  if (timeoutMs <= 0) return std::chrono::milliseconds(30000);
  if (timeoutMs < 1000) return std::chrono::milliseconds(1000);
  if (timeoutMs > 600000) return std::chrono::milliseconds(600000);
  return std::chrono::milliseconds(timeoutMs);
}

std::string canonicalHeaderKey(std::string_view name) {
  // Names that are not tokens come back unchanged. Otherwise the first letter and each letter
  // after a hyphen are upper-cased and the rest lower-cased, so "content-TYPE" becomes
  // "Content-Type".
  if (!isToken(name) || name.find(' ') != std::string_view::npos) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// ---- the relay ----

HttpRelay::HttpRelay(RelayOptions options) : options_(std::move(options)) {}

HttpRelay::~HttpRelay() = default;

void HttpRelay::start() { currentClient(); }

// The pool is created lazily under the mutex. Callers hold the shared_ptr, so a pool replaced by
// renew stays alive until their transfers end.
std::shared_ptr<ConnectionPool> HttpRelay::currentClient() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!client_) client_ = std::make_shared<ConnectionPool>();
  return client_;
}

void HttpRelay::renew(const std::shared_ptr<ConnectionPool>& failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first failure on a client replaces it; later ones find it already replaced. The old
  // pool closes its connections once the requests still running on it are done.
  if (client_ != failed) return;
  client_ = std::make_shared<ConnectionPool>();
  ++renewals_;
}

std::uint64_t HttpRelay::renewals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return renewals_;
}

const ProxySettings& HttpRelay::proxy() {
  // Explicit proxy options win; otherwise the environment is read once, on first use, and kept for
  // the relay's lifetime.
  std::call_once(proxyOnce_, [this] { proxy_ = options_.proxy ? *options_.proxy : ProxySettings::fromEnvironment(); });
  return proxy_;
}

Response HttpRelay::doJSON(const std::string& method, const std::string& url,
                           const std::map<std::string, std::string>& headers, const std::string& body,
                           std::int64_t timeoutMs) {
  return send(method, url, headers, body, "application/json", timeoutMs);
}

Response HttpRelay::doMultipart(const std::string& url, const std::map<std::string, std::string>& headers,
                                const std::map<std::string, std::string>& fields, const std::vector<FilePart>& files,
                                std::int64_t timeoutMs) {
  // The body is built first; the address is checked with the common request steps.
  MultipartBody mb = buildMultipart({fields.begin(), fields.end()}, files);
  return send("POST", url, headers, mb.body, mb.contentType(), timeoutMs);
}

namespace {

// Per-hop state shared by onHeader and onBody through curl's user-data pointers.
struct Exchange {
  long status = 0;              // status of the response being received
  bool headersDone = false;     // the final response's headers are in: the body is being read
  bool sawLocation = false;
  bool redirect = false;        // the response is a redirect that will be followed
  bool capped = false;          // stopped at the size cap
  bool drained = false;         // stopped reading a redirect's body
  std::size_t drainedBytes = 0;
  std::string body;
};

// Only these statuses are treated as redirects; 300 and 304 are returned as answers.
bool isRedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    std::size_t sp = line.find(' ');
    // Each status line, interim 1xx ones included, resets the state. The three characters after
    // the first space give the status, so "HTTP/1.1 302 Found" gives 302.
    ex->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    ex->headersDone = false;
    ex->sawLocation = false;
  } else if (line == "\r\n" || line == "\n") {
    // The blank line closing a 1xx block is skipped. Only a final response marks the body as
    // started and decides whether it is a redirect that will be followed.
    if (ex->status >= 200 || ex->status < 100) {
      ex->headersDone = true;
      ex->redirect = isRedirectStatus(ex->status) && ex->sawLocation;
    }
  } else if (line.size() > 9 && asciiLower(line.substr(0, 9)) == "location:") {
    ex->sawLocation = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  std::size_t len = size * count;
  if (ex->redirect) {
    // A redirect's body is not wanted; a little is read so the connection may be reused.
    ex->drainedBytes += len;
    // Past 2048 bytes the read stops. Returning 0 makes curl report a write error, which send
    // accepts when drained is set.
    if (ex->drainedBytes > kRedirectBodyDrain) {
      ex->drained = true;
      return 0;
    }
    return len;
  }
  // The test is written as cap minus size so it cannot overflow; body.size() never exceeds
  // kBodyCap.
  if (len > kBodyCap - ex->body.size()) {
    // A cut body would read as a whole one (a JSON answer cut at a boundary may even parse), so
    // the request fails instead.
    ex->capped = true;
    ex->body.clear();
    return 0;  // stops the transfer
  }
  ex->body.append(data, len);
  return len;
}

// Frees the handle and the header list when one hop's scope ends, on return or on throw.
struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
};

}  // namespace

Response HttpRelay::send(const std::string& methodIn, const std::string& url,
                         const std::map<std::string, std::string>& callerHeaders, std::string_view body,
                         const std::string& defaultContentType, std::int64_t timeoutMs) {
  // Origins given in the options are parsed on each call; without them the shared allowedOrigins
  // list is used.
  const std::vector<Origin> givenOrigins = options_.allowedOrigins ? parseOrigins(*options_.allowedOrigins) : std::vector<Origin>{};
  const std::vector<Origin>& allowed = options_.allowedOrigins ? givenOrigins : allowedOrigins();
  Target target = checkTarget(url, allowed);
  const auto limit = timeLimit(timeoutMs);
  const auto deadline = Clock::now() + limit;
  const std::string method = methodIn.empty() ? "GET" : methodIn;
  // Every error message starts with the method and the redacted address.
  const std::string prefix = method + " " + target.redacted + ": ";

  if (!isToken(method)) throw NativeError(prefix + "invalid method " + quoteText(methodIn));

  // Caller headers under canonical names; a later spelling of the same name replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : callerHeaders) {
    if (!isToken(name)) throw NativeError(prefix + "invalid header field name " + quoteText(name));
    if (!isValidHeaderValue(value)) throw NativeError(prefix + "invalid header field value for " + quoteText(name));
    std::string key = canonicalHeaderKey(name);
    // Framing and the host come from the request itself, never from caller headers.
    if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding" || key == "Trailer") continue;
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
    if (it != headers.end()) it->second = value;
    else headers.emplace_back(key, value);
  }
  auto hasHeader = [&](const char* key) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
  };
  if (!hasHeader("Content-Type")) headers.emplace_back("Content-Type", defaultContentType);
  if (!hasHeader("User-Agent")) headers.emplace_back("User-Agent", kUserAgent);

  Target current = target;
  std::string currentMethod = method;
  std::string_view currentBody = body;
  // A body is sent when there is one, or when the method is POST, PUT or PATCH, so an empty POST
  // still goes out with an empty body.
  bool sendBody = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";

  // Each round sends to current; followed counts hops, and the limit is checked only when another
  // redirect is due.
  for (int followed = 0;; ++followed) {
    CurlUrl cu;
    parseForCurl(cu, current);

    // One deadline covers all hops, so each hop's curl timeout is whatever is left of it.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::shared_ptr<ConnectionPool> client = currentClient();
    if (remaining.count() <= 0) {
      // Running out of time renews the pool just as a failed transfer would.
      renew(client);
      throw NativeError(prefix + "request timed out");
    }

    EasyHandle easy;
    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.h;
    curl_easy_setopt(h, CURLOPT_CURLU, cu.h);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleLifetimeSeconds);
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, re-checking the proxy per hop
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#ifdef _WIN32
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (options_.trustedRootsPem) {
      // CURL_BLOB_COPY makes curl keep its own copy, so the local blob may go out of scope.
      curl_blob roots{const_cast<char*>(options_.trustedRootsPem->data()), options_.trustedRootsPem->size(),
                      CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
      // With custom roots, the CA directory is cleared so that only the given PEM roots are used
      // for verification.
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // An empty proxy turns curl's own reading of the environment off.
    std::string proxyUrl = proxy().proxyFor(current.parsed.scheme, current.host, current.parsed.port);
    curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

    for (const auto& [k, v] : headers) {
      // curl sends an empty value only in the "Name;" form; "Name:" would remove the header
      // instead.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      easy.headers = curl_slist_append(easy.headers, line.c_str());
    }
    // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for the server.
    if (!hasHeader("Expect")) easy.headers = curl_slist_append(easy.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    // gzip is requested unless the caller set Accept-Encoding; curl then decodes it before onBody
    // sees the bytes.
    if (!hasHeader("Accept-Encoding") && currentMethod != "HEAD") curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

    if (currentMethod == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (currentMethod == "GET" && !sendBody) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      if (sendBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(currentBody.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, currentBody.empty() ? "" : currentBody.data());
      }
      // A POST with a body needs no custom verb. Other methods, and a POST without a body, send
      // their name as given, with the body if there is one.
      if (currentMethod != "POST" || !sendBody) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, currentMethod.c_str());
    }

    CURLcode rc = client->perform(h);
    // A body over the size cap is reported without renewing the pool.
    if (rc == CURLE_WRITE_ERROR && ex.capped) {
      throw NativeError(prefix + "read response: the response is larger than " + std::to_string(kBodyCap >> 20) +
                        " MiB");
    }
    // A drained redirect body also ends with a write error, but that is not a failure.
    bool ok = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.drained);
    if (!ok) {
      renew(client);
      // A curl timeout counts as the request's own only within 100 ms of the deadline. An earlier
      // one, such as the 10 s connect limit, keeps curl's message.
      bool timedOut = rc == CURLE_OPERATION_TIMEDOUT && Clock::now() + std::chrono::milliseconds(100) >= deadline;
      std::string cause = timedOut ? "request timed out" : (errbuf[0] ? errbuf : curl_easy_strerror(rc));
      // Once the final headers have been read, the error is marked as having happened while
      // reading the response.
      if (ex.headersDone) throw NativeError(prefix + "read response: " + cause);
      throw NativeError(prefix + cause);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // A status that is not a redirect, or a redirect with no usable Location, is returned as the
    // answer, other 3xx included.
    if (!isRedirectStatus(status) || !location || !*location) return Response{status, std::move(ex.body)};

    // With followed counted from 0, reaching 10 here means ten redirects were followed and an
    // eleventh was offered.
    if (followed == kMaxRedirects) {
      renew(client);
      throw NativeError(prefix + "stopped after 10 redirects");
    }
    // Every hop is held to the rules of the first address: one of the allowed origins, never
    // from https down to http. Nothing is sent to a refused hop.
    const std::string next = location;
    Target nextTarget;
    try {
      nextTarget = checkTarget(next, allowed);
    } catch (const NativeError& e) {
      throw NativeError(prefix + "redirect refused: " + e.what());
    }
    if (current.parsed.scheme == "https" && nextTarget.parsed.scheme != "https") {
      throw NativeError(prefix + "redirect refused: " + quoteText(nextTarget.redacted) + " leaves https");
    }
    // What the caller set (credentials, keys, cookies, anything else) was meant for this origin
    // only. Another origin gets the body's type and the relay's own user agent, nothing more.
    if (!sameOrigin(nextTarget, current)) {
      // Everything but Content-Type is dropped, and User-Agent is added back as the relay's own.
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const auto& hd) { return hd.first != "Content-Type"; }),
                    headers.end());
      headers.emplace_back("User-Agent", kUserAgent);
    }
    // 301, 302 and 303 turn the next hop into a GET without a body, unless the method was HEAD;
    // 307 and 308 keep the method and body.
    if (status == 301 || status == 302 || status == 303) {
      if (currentMethod != "GET" && currentMethod != "HEAD") currentMethod = "GET";
      currentBody = {};
      sendBody = false;
    }
    current = std::move(nextTarget);
  }
}

}  // namespace quillan::relay
