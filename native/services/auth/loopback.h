// The browser sign-in's native half: a short-lived HTTP server on the loopback interface that
// receives the browser's return and hands it to the page as the event "oauth-callback".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/method_registry.h"

namespace quillan::auth {

struct LoopbackOptions {
  // An abandoned sign-in ends with an error after this long, so a later attempt can start afresh.
  std::chrono::milliseconds giveUpAfter = std::chrono::minutes(10);
  // The logo shown on the callback page; empty: the website's /logo.png.
  std::string logoUrl;
};

// Sent with every answer of the loopback server: no framing, no referrer.
std::vector<std::pair<std::string, std::string>> securityHeaders();

// Opens an address in the user's browser; throws (any std::exception) with the cause on failure.
using BrowserOpener = std::function<void(const std::string& url)>;

// `authUrl` with its `redirect_to` query parameter set to `callbackUrl` (replacing any value)
// and the query written back sorted by name; path and fragment stay. Throws NativeError
// "failed to parse auth URL: ...".
std::string withRedirect(const std::string& authUrl, const std::string& callbackUrl);

// The callback page; `secret` is sent back to "/save" with the data.
std::string callbackPage(const std::string& secret, const std::string& logoUrl);

// Runs one sign-in: listens on 127.0.0.1 on a free port, opens the browser at `authUrl` with
// the callback address as `redirect_to`, waits until "/save" has delivered the data (emitting
// "oauth-callback"), then stops the server. "/save" only accepts the secret that the callback
// page served by this server carries; anything else gets 403 and the call keeps waiting.
// Throws NativeError: "failed to listen on dynamic port: ...", "failed to parse auth URL: ...",
// "failed to open browser: ...", or the time-out error.
void signInWithBrowser(const std::string& authUrl, EventSink& events, const BrowserOpener& openBrowser,
                       const LoopbackOptions& options = {});

}  // namespace quillan::auth
