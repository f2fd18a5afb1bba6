#include "services/auth/loopback.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/url.h"
#include "common/text.h"
#include "common/uuid.h"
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

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

constexpr const char* kPageTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Authenticating...</title>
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
  <h1 id="heading">Authenticating...</h1>
  <p id="message">Please wait while we complete the login process.</p>
</main>
<script>
(function () {
  var secret = "@SECRET@";
  var heading = document.getElementById("heading");
  var message = document.getElementById("message");
  function show(title, text) {
    heading.textContent = title;
    message.textContent = text;
  }
  var search = window.location.search;
  var hash = window.location.hash;
  function params(text) {
    try { return new URLSearchParams(text.replace(/^[?#]/, "")); } catch (e) { return new URLSearchParams(""); }
  }
  var query = params(search);
  var fragment = params(hash);
  var hasCode = query.has("code");
  // A sign-in the user cancelled or the provider refused comes back with an error
  // instead of tokens; it is delivered too, so the application can say so at once.
  var refusal = fragment.get("error") || query.get("error") || "";
  var hasTokens = !!(fragment.get("access_token") && fragment.get("refresh_token"));
  if (!hash && !hasCode) {
    show("No Session Found", "We couldn't find your login session. Please try again.");
    return;
  }
  // The fragment never reaches a server, so it travels in this parameter.
  var address = "/save?data=" + encodeURIComponent(search + hash) + "&secret=" + encodeURIComponent(secret);
  fetch(address, { cache: "no-store" })
    .then(function (response) {
      if (!response.ok) throw new Error("status " + response.status);
      if (refusal === "access_denied") {
        show("Sign-in cancelled", "The sign-in was cancelled. You can close this window and return to Quillan Desktop.");
      } else if (refusal || (!hasTokens && !hasCode)) {
        show("Sign-in failed", "The sign-in could not be completed. Close this window and try again in Quillan Desktop.");
      } else {
        show("Success!", "You can now close this window and return to Quillan Desktop.");
        setTimeout(function () { window.close(); }, 2000);
      }
    })
    .catch(function () {
      show("Error", "An error occurred. Please try again.");
    });
})();
</script>
</body>
</html>
)HTML";

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string defaultLogoUrl() {
  std::string site = settings::kWebsiteUrl;
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site + "/logo.png";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> securityHeaders() {
  return {{"X-Frame-Options", "DENY"},
          {"Content-Security-Policy", "frame-ancestors 'none'"},
          {"Referrer-Policy", "no-referrer"}};
}

std::string withRedirect(const std::string& authUrl, const std::string& callbackUrl) {
  std::string error;
  auto parsed = url::parse(authUrl, &error);
  if (!parsed) throw NativeError("failed to parse auth URL: " + error);
  url::QueryPairs pairs;
  for (auto& p : url::parseQuery(parsed->rawQuery)) {
    if (p.first != "redirect_to") pairs.push_back(std::move(p));
  }
  pairs.emplace_back("redirect_to", callbackUrl);
  std::size_t hash = authUrl.find('#');
  std::string head = authUrl.substr(0, hash);
  head = head.substr(0, head.find('?'));
  std::string out = head + "?" + url::encodeQuerySorted(pairs);
  if (parsed->hasFragment) out += "#" + parsed->rawFragment;
  return out;
}

std::string callbackPage(const std::string& secret, const std::string& logoUrl) {
  std::string page = kPageTemplate;
  replaceAll(page, "@LOGO@", htmlEscape(logoUrl));
  // The secret is hexadecimal, so it needs no escaping inside the script.
  replaceAll(page, "@SECRET@", secret);
  return page;
}

void signInWithBrowser(const std::string& authUrl, EventSink& events, const BrowserOpener& openBrowser,
                       const LoopbackOptions& options) {
  httplib::Server server;
  // A browser may hold a kept-alive connection open; keep that short so stopping is prompt.
  server.set_keep_alive_timeout(1);
  // No other page may frame the callback page (and click through it), and the address with the
  // tokens never leaves as a referrer. Every answer carries these, errors included.
  const auto headers = securityHeaders();
  server.set_default_headers(httplib::Headers(headers.begin(), headers.end()));

  errno = 0;
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    int e = errno;
    throw NativeError(std::string("failed to listen on dynamic port: ") +
                      (e ? std::strerror(e) : "the loopback address could not be bound"));
  }
  const std::string callbackUrl = "http://127.0.0.1:" + std::to_string(port) + "/callback";

  const std::string secret = randomHex(32);
  const std::string page = callbackPage(secret, options.logoUrl.empty() ? defaultLogoUrl() : options.logoUrl);

  std::mutex mutex;
  std::condition_variable delivered;
  bool done = false;

  auto onCallback = [&page](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(page, "text/html");
  };
  auto onSave = [&](const httplib::Request& req, httplib::Response& res) {
    // Only the callback page this server handed out knows the secret: a request from any other
    // page that found the port cannot slip its own tokens in.
    if (!constantTimeEqual(req.get_param_value("secret"), secret)) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!done) {
      events.emitEvent("oauth-callback", Json(req.get_param_value("data")));
      done = true;
    }
    res.status = 200;
    res.set_header("Connection", "close");
    delivered.notify_all();
  };
  for (const char* path : {"/callback", "/save"}) {
    if (std::strcmp(path, "/callback") == 0) {
      server.Get(path, onCallback).Post(path, onCallback).Put(path, onCallback);
      server.Patch(path, onCallback).Delete(path, onCallback).Options(path, onCallback);
    } else {
      server.Get(path, onSave).Post(path, onSave).Put(path, onSave);
      server.Patch(path, onSave).Delete(path, onSave).Options(path, onSave);
    }
  }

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
    // Stopping waits for requests in progress, so the "/save" answer is out before the port closes.
    server.stop();
    serving.join();
  };

  std::string target;
  try {
    target = withRedirect(authUrl, callbackUrl);
    try {
      openBrowser(target);
    } catch (const std::exception& e) {
      throw NativeError(std::string("failed to open browser: ") + e.what());
    }
  } catch (...) {
    stopServing();
    throw;
  }

  bool gotData;
  {
    std::unique_lock<std::mutex> lock(mutex);
    gotData = delivered.wait_for(lock, options.giveUpAfter, [&] { return done; });
  }
  stopServing();
  if (!gotData) {
    throw NativeError("sign-in timed out: the browser did not return to the application");
  }
}

}  // namespace quillan::auth
