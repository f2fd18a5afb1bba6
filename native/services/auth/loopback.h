// The browser sign-in's native half: the authorization-code flow with PKCE (RFC 7636, S256)
// through the user's browser. The program makes a code verifier that never leaves it, sends the
// browser to the hosted backend's authorize address with the verifier's challenge and a
// one-time callback address on 127.0.0.1, and receives the browser's return on a short-lived
// loopback server. Only an authorization code at that unguessable path, with the Host header the
// browser sends for it, is taken; the program then exchanges code and verifier at the backend's
// token endpoint itself and hands the session to the page as the event "oauth-callback".
// Another process that finds the port, or a web page in the browser, can neither read anything
// from the server nor sign the program into another account: a code of theirs was issued for a
// challenge that is not ours and is refused at the exchange, and a callback without the cookie
// the launch address gave the user's browser is not looked at.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/api/relay.h"
#include "shell/method_registry.h"

namespace quillan::auth {

struct LoopbackOptions {
  // An abandoned sign-in ends with an error after this long, so a later attempt can start afresh.
  std::chrono::milliseconds giveUpAfter = std::chrono::minutes(10);
  // The logo shown on the callback page; empty: the website's /logo.png.
  std::string logoUrl;
  // The hosted backend: its project URL and anonymous key; empty: the build's.
  std::string backendUrl;
  std::string anonKey;
  // The code exchange's HTTP settings (tests: their own servers); unset: the build's relay.
  std::optional<relay::RelayOptions> relay;
};

// A code verifier (43 characters of the base64url alphabet, from 32 bytes of the system's random
// source) and its S256 challenge, BASE64URL(SHA-256(verifier)) without padding.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
Pkce newPkce();
std::string pkceChallenge(std::string_view verifier);

// Sent with every answer of the loopback server: no framing, no referrer.
std::vector<std::pair<std::string, std::string>> securityHeaders();

// Opens an address in the user's browser; throws (any std::exception) with the cause on failure.
using BrowserOpener = std::function<void(const std::string& url)>;

// Checks that `authUrl` is the hosted backend's authorize address ("<backendUrl>/auth/v1/authorize",
// same scheme, host and port), as the page's backend client builds it. Throws NativeError
// "failed to parse auth URL: ..." or "failed to start sign-in: %q is not the account service's
// sign-in address".
void checkAuthorizeAddress(const std::string& authUrl, const std::string& backendUrl);

// The address the browser is sent to: `authUrl` with `redirect_to` set to `callbackUrl`, the
// PKCE challenge (`code_challenge`, `code_challenge_method` "s256") replacing any the page put
// there, no `skip_http_redirect` (which would make the backend answer the browser with JSON), and
// the query written back sorted by name; path and fragment stay. Throws NativeError "failed to
// parse auth URL: ...".
std::string authorizeAddress(const std::string& authUrl, const std::string& callbackUrl, const std::string& challenge);

// How the browser's return ended, as its page tells the user. Stopped: the launch address was
// opened a second time. NotThisBrowser: the callback came without the launch cookie.
enum class PageState { SignedIn, Cancelled, Failed, Error, NoSession, Stopped, NotThisBrowser };

// The error of a sign-in ended because its launch address was opened a second time (the page
// recognises this text).
inline constexpr const char* kLaunchedTwiceError =
    "sign-in stopped: the sign-in address was opened more than once; start the sign-in again";

// The page the callback answers with. It carries no secret: the exchange has happened by then.
std::string callbackPage(PageState state, const std::string& logoUrl);

// Lets another thread end the sign-ins that wait for the browser (the page's cancel).
class SignInCanceller {
 public:
  // Every sign-in waiting now ends with "sign-in cancelled"; a later one is not affected.
  void cancelAll();

  // For signInWithBrowser: `onCancel` runs (under this object's lock) when cancelAll is called
  // while it is registered.
  struct Registration {
    SignInCanceller* owner = nullptr;
    std::function<void()> onCancel;
  };
  void add(Registration* r);
  void remove(Registration* r);

 private:
  std::mutex mutex_;
  std::set<Registration*> waiting_;
};

// Runs one sign-in: listens on 127.0.0.1 on a free port (no address or port sharing; the socket is
// not inherited by the browser the program starts), opens the browser at the launch address
// "http://127.0.0.1:<port>/start-<32 hex digits>", and waits. The command line of the browser,
// which other users of the machine can read, thus names neither the callback nor the challenge.
// The first GET of the launch address is answered 303 to the authorize address (the callback
// "http://127.0.0.1:<port>/cb-<32 hex digits>" as `redirect_to`) with a cookie
// "quillan_signin_<port>" holding 64 random hex digits (HttpOnly, SameSite=Lax, Path=/); a second
// one ends the sign-in with kLaunchedTwiceError and a page that says so. The callback is served
// only to GET with Host "127.0.0.1:<port>" and that cookie (compared in constant time); without
// it the answer is 403 and the sign-in keeps waiting. Everything else, "/callback" and "/"
// included, is answered 404 and leaves the sign-in waiting. At the callback, a `code` query parameter
// is exchanged with the verifier at "<backend>/auth/v1/token?grant_type=pkce" and the call ends:
// with "oauth-callback" carrying "#access_token=...&refresh_token=...&..." once the backend gave
// a session, or "#error=server_error&error_description=..." when it refused. An `error` parameter
// (the user cancelled at the provider) ends it with "#error=...&error_description=...". Tokens
// in the query or a fragment are never read (a fragment does not even reach a server): without a
// code the page says "No Session Found" and the call keeps waiting.
// Throws NativeError: "failed to parse auth URL: ...", "failed to start sign-in: ...",
// "failed to listen on dynamic port: ...", "failed to open browser: ...", "sign-in cancelled",
// kLaunchedTwiceError or the time-out error.
void signInWithBrowser(const std::string& authUrl, EventSink& events, const BrowserOpener& openBrowser,
                       const LoopbackOptions& options = {}, SignInCanceller* canceller = nullptr);

}  // namespace quillan::auth
