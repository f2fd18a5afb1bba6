#include "services/auth/loopback.h"

#include <httplib.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#endif

#include "common/base64.h"
#include "common/text.h"
#include "common/url.h"
#include "common/uuid.h"
#include "platform/platform.h"
#include "services/api/url_policy.h"
#include "settings.h"

namespace quillan::auth {

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string base64Url(std::string_view bytes) {
  std::string s = base64Encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Compares without an early exit, so the time taken says nothing about how much of a guess matched.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string trimmedBase(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string defaultLogoUrl() { return trimmedBase(settings::kWebsiteUrl) + "/logo.png"; }

constexpr const char* kPageTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>@HEADING@</title>
<style>
  html, body { margin: 0; height: 100%; background: #ffffff; }
  body {
    display: flex; align-items: center; justify-content: center;
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
    color: #111827;
  }
  main { display: flex; flex-direction: column; align-items: center; text-align: center; padding: 24px; }
  img { width: 64px; height: 64px; border-radius: 12px; margin-bottom: 24px; }
  h1 { font-size: 24px; font-weight: 700; margin: 0 0 12px; }
  p { font-size: 16px; color: #6b7280; margin: 0; max-width: 420px; }
</style>
</head>
<body>
<main>
  <img src="@LOGO@" alt="Quillan Logo" width="64" height="64">
  <h1 id="heading">@HEADING@</h1>
  <p id="message">@MESSAGE@</p>
</main>
@SCRIPT@</body>
</html>
)HTML";

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// The listening socket's options, set instead of the HTTP library's defaults (which share the
// port): another program must not be able to bind the same port beside ours and take the
// browser's return, and the browser the program starts must not inherit the listener.
void loopbackSocketOptions(socket_t sock) {
#ifdef _WIN32
  BOOL yes = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
#else
  int no = 0;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &no, sizeof no);
#ifdef SO_REUSEPORT
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &no, sizeof no);
#endif
  int flags = ::fcntl(sock, F_GETFD);
  if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
#endif
}

// Whether the request carries the launch cookie with this sign-in's secret. A browser sends all
// its cookies for 127.0.0.1 in one or more Cookie headers, "a=1; b=2".
bool hasLaunchCookie(const httplib::Request& req, const std::string& name, const std::string& secret) {
  bool found = false;
  const std::size_t headers = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < headers; ++i) {
    const std::string line = req.get_header_value("Cookie", i);
    std::size_t start = 0;
    while (start <= line.size()) {
      std::size_t end = line.find(';', start);
      if (end == std::string::npos) end = line.size();
      std::string_view pair = std::string_view(line).substr(start, end - start);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name && sameSecret(pair.substr(eq + 1), secret)) {
        found = true;
      }
      start = end + 1;
    }
  }
  return found;
}

// What the token endpoint answered for the code.
struct Exchange {
  PageState page = PageState::Failed;
  std::string eventData;  // the "oauth-callback" data
};

std::string failureData(const std::string& error, const std::string& description) {
  url::QueryPairs pairs{{"error", error}};
  if (!description.empty()) pairs.emplace_back("error_description", description);
  return "#" + url::encodeQuerySorted(pairs);
}

std::string jsonText(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return {};
}

Exchange exchangeCode(const std::string& code, const std::string& verifier, const LoopbackOptions& options) {
  const std::string backend = trimmedBase(options.backendUrl.empty() ? settings::kBackendUrl : options.backendUrl);
  const std::string anonKey = options.anonKey.empty() ? settings::kBackendAnonKey : options.anonKey;
  relay::HttpRelay http(options.relay.value_or(relay::RelayOptions{}));
  relay::Response res;
  try {
    res = http.doJSON("POST", backend + "/auth/v1/token?grant_type=pkce",
                      {{"apikey", anonKey},
                       {"Authorization", "Bearer " + anonKey},
                       {"Content-Type", "application/json;charset=UTF-8"}},
                      Json{{"auth_code", code}, {"code_verifier", verifier}}.dump(), 30000);
  } catch (const std::exception& e) {
    return {PageState::Error, failureData("server_error", std::string("the account service could not be reached: ") + e.what())};
  }
  Json body = Json::parse(res.body, nullptr, false);
  if (res.status == 200 && body.is_object()) {
    const std::string access = jsonText(body, "access_token");
    const std::string refresh = jsonText(body, "refresh_token");
    if (!access.empty() && !refresh.empty()) {
      url::QueryPairs pairs{{"access_token", access}, {"refresh_token", refresh}};
      for (const char* key : {"expires_at", "expires_in", "token_type"}) {
        std::string v = jsonText(body, key);
        if (!v.empty()) pairs.emplace_back(key, v);
      }
      return {PageState::SignedIn, "#" + url::encodeQuerySorted(pairs)};
    }
    return {PageState::Failed, failureData("server_error", "the account service answered without a session")};
  }
  std::string reason;
  if (body.is_object()) {
    for (const char* key : {"msg", "message", "error_description", "error"}) {
      reason = jsonText(body, key);
      if (!reason.empty()) break;
    }
  }
  if (reason.empty()) reason = "status " + std::to_string(res.status);
  return {PageState::Failed, failureData("server_error", "the account service refused the sign-in: " + reason)};
}

}  // namespace

Pkce newPkce() {
  unsigned char bytes[32];
  if (!platform::randomBytes(bytes, sizeof bytes)) throw NativeError("sign-in failed: the system's random source failed");
  Pkce p;
  p.verifier = base64Url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  p.challenge = pkceChallenge(p.verifier);
  return p;
}

std::string pkceChallenge(std::string_view verifier) {
  QByteArray digest = QCryptographicHash::hash(QByteArray(verifier.data(), static_cast<qsizetype>(verifier.size())),
                                               QCryptographicHash::Sha256);
  return base64Url(std::string_view(digest.constData(), static_cast<std::size_t>(digest.size())));
}

std::vector<std::pair<std::string, std::string>> securityHeaders() {
  return {{"X-Frame-Options", "DENY"},
          {"Content-Security-Policy", "frame-ancestors 'none'"},
          {"Referrer-Policy", "no-referrer"}};
}

void checkAuthorizeAddress(const std::string& authUrl, const std::string& backendUrl) {
  std::string error;
  auto parsed = url::parse(authUrl, &error);
  if (!parsed) throw NativeError("failed to parse auth URL: " + error);
  auto refuse = [&]() {
    throw NativeError("failed to start sign-in: " + quoteText(authUrl) + " is not the account service's sign-in address");
  };
  auto base = url::parse(backendUrl);
  if (!base) refuse();
  try {
    if (!(relay::parseOrigin(authUrl) == relay::parseOrigin(backendUrl))) refuse();
  } catch (const NativeError&) {
    refuse();
  }
  if (parsed->rawPath != trimmedBase(base->rawPath) + "/auth/v1/authorize") refuse();
}

std::string authorizeAddress(const std::string& authUrl, const std::string& callbackUrl, const std::string& challenge) {
  std::string error;
  auto parsed = url::parse(authUrl, &error);
  if (!parsed) throw NativeError("failed to parse auth URL: " + error);
  url::QueryPairs pairs;
  for (auto& p : url::parseQuery(parsed->rawQuery)) {
    if (p.first != "redirect_to" && p.first != "code_challenge" && p.first != "code_challenge_method" &&
        p.first != "skip_http_redirect") {
      pairs.push_back(std::move(p));
    }
  }
  pairs.emplace_back("redirect_to", callbackUrl);
  pairs.emplace_back("code_challenge", challenge);
  pairs.emplace_back("code_challenge_method", "s256");
  std::size_t hash = authUrl.find('#');
  std::string head = authUrl.substr(0, hash);
  head = head.substr(0, head.find('?'));
  std::string out = head + "?" + url::encodeQuerySorted(pairs);
  if (parsed->hasFragment) out += "#" + parsed->rawFragment;
  return out;
}

std::string callbackPage(PageState state, const std::string& logoUrl) {
  const char* heading = "";
  const char* message = "";
  bool closeSoon = false;
  switch (state) {
    case PageState::SignedIn:
      heading = "Success!";
      message = "You can now close this window and return to Quillan Desktop.";
      closeSoon = true;
      break;
    case PageState::Cancelled:
      heading = "Sign-in cancelled";
      message = "The sign-in was cancelled. You can close this window and return to Quillan Desktop.";
      break;
    case PageState::Failed:
      heading = "Sign-in failed";
      message = "The sign-in could not be completed. Close this window and try again in Quillan Desktop.";
      break;
    case PageState::Error:
      heading = "Error";
      message = "An error occurred. Please try again.";
      break;
    case PageState::NoSession:
      heading = "No Session Found";
      message = "We couldn't find your login session. Please try again.";
      break;
    case PageState::Stopped:
      heading = "Sign-in stopped";
      message = "The sign-in address was opened more than once, so this sign-in was stopped. Close this window and "
                "start the sign-in again in Quillan Desktop.";
      break;
    case PageState::NotThisBrowser:
      heading = "Sign-in not recognised";
      message = "This sign-in was not started in this browser. Close this window and start the sign-in again in "
                "Quillan Desktop.";
      break;
  }
  std::string page = kPageTemplate;
  replaceAll(page, "@LOGO@", htmlEscape(logoUrl));
  replaceAll(page, "@HEADING@", heading);
  replaceAll(page, "@MESSAGE@", message);
  replaceAll(page, "@SCRIPT@",
             closeSoon ? "<script>setTimeout(function () { window.close(); }, 2000);</script>\n" : "");
  return page;
}

void SignInCanceller::cancelAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Registration* r : waiting_) r->onCancel();
}

void SignInCanceller::add(Registration* r) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.insert(r);
}

void SignInCanceller::remove(Registration* r) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.erase(r);
}

void signInWithBrowser(const std::string& authUrl, EventSink& events, const BrowserOpener& openBrowser,
                       const LoopbackOptions& options, SignInCanceller* canceller) {
  const std::string backendUrl = options.backendUrl.empty() ? settings::kBackendUrl : options.backendUrl;
  checkAuthorizeAddress(authUrl, backendUrl);

  // Made here and kept here: the verifier is sent only to the token endpoint, by this program.
  const Pkce pkce = newPkce();
  const std::string callbackPath = "/cb-" + randomHex(16);
  // The browser is started at this address, not at the authorize address: the command line of a
  // process can be read by other users of the machine, and the authorize address names the
  // callback and the challenge. The launch address is answered once, with a cookie only the
  // browser that opened it holds, and the callback is taken only with that cookie.
  const std::string launchPath = "/start-" + randomHex(16);
  const std::string launchSecret = randomHex(32);
  const std::string logo = options.logoUrl.empty() ? defaultLogoUrl() : options.logoUrl;

  httplib::Server server;
  server.set_socket_options(loopbackSocketOptions);
  // A browser may hold a kept-alive connection open; keep that short so stopping is prompt.
  server.set_keep_alive_timeout(1);
  // No other page may frame the callback page (and click through it), and the callback address
  // never leaves as a referrer. Every answer carries these, errors included.
  const auto headers = securityHeaders();
  server.set_default_headers(httplib::Headers(headers.begin(), headers.end()));

  errno = 0;
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    int e = errno;
    throw NativeError(std::string("failed to listen on dynamic port: ") +
                      (e ? std::strerror(e) : "the loopback address could not be bound"));
  }
  const std::string expectedHost = "127.0.0.1:" + std::to_string(port);
  const std::string callbackUrl = "http://" + expectedHost + callbackPath;
  const std::string launchUrl = "http://" + expectedHost + launchPath;
  // Cookies of 127.0.0.1 are shared by all its ports: the name carries the port so that sign-ins
  // side by side keep theirs apart.
  const std::string cookieName = "quillan_signin_" + std::to_string(port);
  // Made before the server answers anything, so the launch cannot be answered without it.
  const std::string target = authorizeAddress(authUrl, callbackUrl, pkce.challenge);

  enum class Phase { Waiting, Exchanging, Done };
  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::Waiting;
  bool cancelled = false;
  bool delivered = false;
  bool launched = false;
  bool launchedTwice = false;

  auto page = [&](httplib::Response& res, PageState state) {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    if (state != PageState::NoSession) {
      res.set_header("Connection", "close");
      // The sign-in is over: the browser keeps no cookie of it.
      res.set_header("Set-Cookie", cookieName + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    }
    res.set_content(callbackPage(state, logo), "text/html");
  };
  auto notFound = [](httplib::Response& res) {
    res.status = 404;
    res.set_header("Cache-Control", "no-store");
    res.set_content("Not Found", "text/plain");
  };
  // Every request goes through here. Only the launch and the browser's return, at the paths this
  // sign-in made up, under the one name the browser uses for this server (a page that rebinds a
  // host name of its own to 127.0.0.1 sends that name instead), are looked at.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const bool rightHost = req.method == "GET" && req.get_header_value_count("Host") == 1 &&
                           req.get_header_value("Host") == expectedHost;
    if (rightHost && req.path == launchPath) {
      std::unique_lock<std::mutex> lock(mutex);
      if (phase != Phase::Waiting || cancelled) {
        lock.unlock();
        notFound(res);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (launched) {
        // Someone else opened it first (the address is on the browser's command line), or the
        // user opened it again: which of the two holds the cookie cannot be told, so the sign-in
        // ends here and the user starts a new one.
        launchedTwice = true;
        phase = Phase::Done;
        lock.unlock();
        changed.notify_all();
        page(res, PageState::Stopped);
        return httplib::Server::HandlerResponse::Handled;
      }
      launched = true;
      lock.unlock();
      res.status = 303;
      res.set_header("Cache-Control", "no-store");
      res.set_header("Set-Cookie", cookieName + "=" + launchSecret + "; Path=/; HttpOnly; SameSite=Lax");
      res.set_header("Location", target);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!rightHost || req.path != callbackPath) {
      notFound(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Only the browser that opened the launch address comes back with its cookie.
    if (!hasLaunchCookie(req, cookieName, launchSecret)) {
      res.status = 403;
      res.set_header("Cache-Control", "no-store");
      res.set_content(callbackPage(PageState::NotThisBrowser, logo), "text/html");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The query as the browser sent it, read as form data ("+" is a space).
    const std::size_t question = req.target.find('?');
    const url::QueryPairs query =
        url::parseQuery(question == std::string::npos ? std::string_view() : std::string_view(req.target).substr(question + 1));
    auto values = [&](const char* name) {
      std::vector<std::string> out;
      for (const auto& [k, v] : query) {
        if (k == name) out.push_back(v);
      }
      return out;
    };
    const std::vector<std::string> codes = values("code");
    const std::vector<std::string> errors = values("error");
    const bool hasCode = codes.size() == 1 && !codes[0].empty();
    const bool hasError = !errors.empty() && !errors[0].empty();
    if (!hasCode && !hasError) {
      // Tokens in a fragment never reach a server and tokens in the query are not looked at.
      page(res, PageState::NoSession);
      return httplib::Server::HandlerResponse::Handled;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (phase != Phase::Waiting || cancelled) {
        notFound(res);
        return httplib::Server::HandlerResponse::Handled;
      }
      phase = Phase::Exchanging;
    }
    Exchange outcome;
    if (hasCode) {
      outcome = exchangeCode(codes[0], pkce.verifier, options);
    } else {
      // The user cancelled, or the provider refused: the application says so at once.
      const std::string error = errors[0];
      url::QueryPairs pairs{{"error", error}};
      for (const char* key : {"error_code", "error_description"}) {
        auto v = values(key);
        if (!v.empty()) pairs.emplace_back(key, v[0]);
      }
      outcome = {error == "access_denied" ? PageState::Cancelled : PageState::Failed, "#" + url::encodeQuerySorted(pairs)};
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A sign-in the user cancelled meanwhile is not completed behind their back.
      if (cancelled) {
        outcome.page = PageState::Cancelled;
      } else {
        events.emitEvent("oauth-callback", Json(outcome.eventData));
        delivered = true;
      }
      phase = Phase::Done;
    }
    changed.notify_all();
    page(res, outcome.page);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Serving starts before anything can fail, so every way out below stops a running server.
  std::atomic<bool> servingEnded{false};
  std::thread serving([&server, &servingEnded] {
    if (!server.listen_after_bind()) {
      std::fprintf(stdout, "Local server error: %s\n", "the listener failed while accepting connections");
      std::fflush(stdout);
    }
    servingEnded = true;
  });
  while (!server.is_running() && !servingEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto stopServing = [&] {
    // Stopping waits for requests in progress, so the browser's answer is out before the port closes.
    server.stop();
    serving.join();
  };

  SignInCanceller::Registration registration{canceller, [&] {
                                               {
                                                 std::lock_guard<std::mutex> lock(mutex);
                                                 cancelled = true;
                                               }
                                               changed.notify_all();
                                             }};
  if (canceller) canceller->add(&registration);
  struct Unregister {
    SignInCanceller::Registration* r;
    ~Unregister() {
      if (r->owner) r->owner->remove(r);
    }
  } unregister{&registration};

  try {
    openBrowser(launchUrl);
  } catch (const std::exception& e) {
    stopServing();
    throw NativeError(std::string("failed to open browser: ") + e.what());
  }

  bool wasDelivered;
  bool wasCancelled;
  bool wasLaunchedTwice;
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, options.giveUpAfter,
                     [&] { return phase == Phase::Done || (cancelled && phase == Phase::Waiting); });
    // An exchange under way is let finish (within its own time limit) so its answer reaches the browser.
    changed.wait(lock, [&] { return phase != Phase::Exchanging; });
    // From here on nothing more is taken, whatever arrives before the port closes.
    phase = Phase::Done;
    wasDelivered = delivered;
    wasCancelled = cancelled;
    wasLaunchedTwice = launchedTwice;
  }
  stopServing();
  if (wasDelivered) return;
  if (wasCancelled) throw NativeError("sign-in cancelled");
  if (wasLaunchedTwice) throw NativeError(kLaunchedTwiceError);
  throw NativeError("sign-in timed out: the browser did not return to the application");
}

}  // namespace quillan::auth
