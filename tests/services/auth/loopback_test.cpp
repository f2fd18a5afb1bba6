#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/url.h"
#include "services/auth/loopback.h"
#include "test_helpers.h"
#include "test_servers.h"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;

constexpr const char* kAnonKey = "anon-key-for-tests";

class RecordingSink : public EventSink {
 public:
  void emitEvent(const std::string& name, const Json& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(name, data);
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The hosted backend's part in the flow, as a real local server: it issues a code for a
// challenge (what its authorize step does once the user has agreed) and exchanges a code once,
// for the verifier whose S256 is that challenge, at POST /auth/v1/token?grant_type=pkce.
class Backend {
 public:
  Backend() {
    server_.server().Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(exchangeDelay);
      Json body = Json::parse(req.body, nullptr, false);
      std::lock_guard<std::mutex> lock(mutex_);
      exchanges_.push_back({req.get_param_value("grant_type"), req.get_header_value("apikey"),
                            req.get_header_value("Authorization"), body});
      auto refuse = [&](int status, const char* code, const char* msg) {
        res.status = status;
        res.set_content(Json{{"code", status}, {"error_code", code}, {"msg", msg}}.dump(), "application/json");
      };
      if (req.get_header_value("apikey") != kAnonKey) return refuse(401, "no_api_key", "No API key found in request");
      const std::string code = body.value("auth_code", "");
      auto it = codes_.find(code);
      if (it == codes_.end()) return refuse(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
      const std::string challenge = it->second;
      codes_.erase(it);
      if (auth::pkceChallenge(body.value("code_verifier", "")) != challenge) {
        return refuse(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
      }
      res.set_content(Json{{"access_token", "AT-" + code},
                           {"refresh_token", "RT-" + code},
                           {"expires_in", 3600},
                           {"expires_at", 1900000000},
                           {"token_type", "bearer"},
                           {"user", {{"id", "u1"}, {"email", "someone@example.com"}}}}
                          .dump(),
                      "application/json");
    });
    // The authorize step as a browser meets it, the user agreeing at once: back to redirect_to
    // with a code for the challenge (or, to play an implicit-flow answer, with foreign tokens in
    // the fragment).
    server_.server().Get("/auth/v1/authorize", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string back = req.get_param_value("redirect_to");
      if (fragmentTokens) {
        res.set_redirect(back + "#access_token=FOREIGN&refresh_token=FOREIGN&token_type=bearer", 302);
      } else {
        res.set_redirect(back + "?code=" + issue(req.get_param_value("code_challenge")), 302);
      }
    });
    server_.start();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::atomic<bool> fragmentTokens{false};

  // The authorize step: a code bound to `challenge`.
  std::string issue(const std::string& challenge) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string code = "code-" + std::to_string(++issued_);
    codes_[code] = challenge;
    return code;
  }

  struct ExchangeRequest {
    std::string grant, apikey, authorization;
    Json body;
  };
  std::vector<ExchangeRequest> exchanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exchanges_;
  }

  auth::LoopbackOptions options() const {
    auth::LoopbackOptions o;
    o.backendUrl = url();
    o.anonKey = kAnonKey;
    relay::RelayOptions r;
    r.proxy = relay::ProxySettings{};
    r.allowedOrigins = std::vector<std::string>{url()};
    o.relay = r;
    o.logoUrl = "https://site.test/logo.png";
    return o;
  }

  std::chrono::milliseconds exchangeDelay{0};

 private:
  testing::HttpServer server_;
  std::mutex mutex_;
  std::map<std::string, std::string> codes_;
  std::vector<ExchangeRequest> exchanges_;
  int issued_ = 0;
};

std::string queryValue(const std::string& address, const std::string& name) {
  auto parsed = url::parse(address);
  if (!parsed) return {};
  for (const auto& [k, v] : url::parseQuery(parsed->rawQuery)) {
    if (k == name) return v;
  }
  return {};
}

// One sign-in running in the background, with the test playing the browser.
class SignIn {
 public:
  // With `launch` false the test leaves the launch address to someone else (a real browser).
  explicit SignIn(Backend& backend, auth::LoopbackOptions options = {}, auth::SignInCanceller* canceller = nullptr,
                  bool launch = true,
                  std::string authPath = "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A0%2Fcallback&skip_http_redirect=true")
      : backend_(backend) {
    if (options.backendUrl.empty()) {
      auto o = backend.options();
      o.giveUpAfter = options.giveUpAfter;
      options = o;
    }
    std::future<std::string> opened = opened_.get_future();
    const std::string authUrl = options.backendUrl + authPath;
    result_ = std::async(std::launch::async, [this, authUrl, options, canceller]() -> std::string {
      try {
        auth::signInWithBrowser(
            authUrl, sink, [this](const std::string& url) { opened_.set_value(url); }, options, canceller);
        return "ok";
      } catch (const std::exception& e) {
        return e.what();
      }
    });
    if (opened.wait_for(5s) != std::future_status::ready) throw std::runtime_error("browser never opened");
    launchUrl = opened.get();
    std::smatch m;
    if (std::regex_match(launchUrl, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/start-[0-9a-f]{32}))"))) {
      port = std::stoi(m[1]);
      launchPath = m[2];
    }
    if (port == 0 || !launch) return;
    // The browser opens the launch address: a cookie and a redirect to the authorize address.
    if (auto answer = plainClient().Get(launchPath)) launchAnswer = *answer;
    if (!launchAnswer || launchAnswer->status != 303) return;
    openedUrl = launchAnswer->get_header_value("Location");
    const std::string setCookie = launchAnswer->get_header_value("Set-Cookie");
    cookie = setCookie.substr(0, setCookie.find(';'));
    callbackUrl = queryValue(openedUrl, "redirect_to");
    challenge = queryValue(openedUrl, "code_challenge");
    if (std::regex_match(callbackUrl, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/cb-[0-9a-f]{32}))"))) path = m[2];
  }

  // A failed test must not leave the call waiting for its full time limit.
  ~SignIn() {
    if (port > 0 && !finishedWithin(0ms)) {
      // Ended as the user would, or (not launched yet) by a second launch.
      if (!cookie.empty()) browser().Get(path + "?error=access_denied");
      for (int i = 0; i < 2 && !finishedWithin(0ms); ++i) plainClient().Get(launchPath);
    }
    if (result_.valid()) result_.wait();
  }

  // Sends addresses as written, like a browser ("+" stays "+"), without cookies.
  httplib::Client plainClient() {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2, 0);
    c.set_url_encode(false);
    return c;
  }
  // The user's browser: it opened the launch address and holds its cookie.
  httplib::Client browser() {
    httplib::Client c = plainClient();
    if (!cookie.empty()) c.set_default_headers({{"Cookie", cookie}});
    return c;
  }
  // What the browser does when the user has agreed: comes back with a code for our challenge.
  httplib::Result returnWithCode() { return browser().Get(path + "?code=" + backend_.issue(challenge)); }

  bool finishedWithin(std::chrono::milliseconds d) {
    return !result_.valid() || result_.wait_for(d) == std::future_status::ready;
  }
  std::string result() { return result_.get(); }

  RecordingSink sink;
  // What the browser was started with, the launch's answer, the cookie it set ("name=value"), the
  // authorize address it redirected to and the callback and challenge in that.
  std::string launchUrl, launchPath;
  std::optional<httplib::Response> launchAnswer;
  std::string cookie, openedUrl, callbackUrl, challenge, path;
  int port = 0;

 private:
  Backend& backend_;
  std::promise<std::string> opened_;
  std::future<std::string> result_;
};

bool portAccepts(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(1, 0);
  return static_cast<bool>(c.Get("/"));
}

std::string heading(const std::string& page) {
  std::smatch m;
  return std::regex_search(page, m, std::regex("<h1 id=\"heading\">([^<]*)</h1>")) ? std::string(m[1]) : "(none)";
}

// A raw exchange, for requests no well-formed client would send.
std::string rawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// ---- the pieces ---------------------------------------------------------------------------------

TEST(SignInPkce, VerifierAndChallengeFollowRfc7636) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(auth::pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auth::Pkce a = auth::newPkce(), b = auth::newPkce();
  EXPECT_TRUE(std::regex_match(a.verifier, std::regex("[A-Za-z0-9_-]{43}"))) << a.verifier;
  EXPECT_TRUE(std::regex_match(a.challenge, std::regex("[A-Za-z0-9_-]{43}"))) << a.challenge;
  EXPECT_EQ(a.challenge, auth::pkceChallenge(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
}

TEST(SignInAddress, CarriesTheCallbackAndTheChallengeOnly) {
  const std::string cb = "http://127.0.0.1:5555/cb-0123456789abcdef0123456789abcdef";
  const std::string cbq = "redirect_to=http%3A%2F%2F127.0.0.1%3A5555%2Fcb-0123456789abcdef0123456789abcdef";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      // What the page's client builds: its redirect and skip_http_redirect go, the challenge comes.
      {"https://b.test/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A0%2Fcallback&skip_http_redirect=true",
       "https://b.test/auth/v1/authorize?code_challenge=CH&code_challenge_method=s256&provider=google&" + cbq},
      // A challenge the page put there is replaced: only ours is sent.
      {"https://b.test/auth/v1/authorize?provider=google&code_challenge=PAGE&code_challenge_method=plain",
       "https://b.test/auth/v1/authorize?code_challenge=CH&code_challenge_method=s256&provider=google&" + cbq},
      {"https://b.test/auth/v1/authorize?z=1&scopes=a+b&m=%C3%A9&redirect_to=x&redirect_to=y#keep",
       "https://b.test/auth/v1/authorize?code_challenge=CH&code_challenge_method=s256&m=%C3%A9&" + cbq + "&scopes=a+b&z=1#keep"},
      {"https://b.test/auth/v1/authorize", "https://b.test/auth/v1/authorize?code_challenge=CH&code_challenge_method=s256&" + cbq},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::authorizeAddress(c.in, cb, "CH"), c.out) << c.in;
  EXPECT_EQ(errorOf([] { auth::authorizeAddress("https://bad host/x", "http://127.0.0.1:1/cb-x", "CH"); }),
            "failed to parse auth URL: parse \"https://bad host/x\": invalid character \" \" in host name");
}

TEST(SignInAddress, OnlyTheBackendsAuthorizeAddressIsOpened) {
  struct Case {
    const char* authUrl;
    const char* backend;
    bool ok;
  } cases[] = {
      {"https://b.test/auth/v1/authorize?provider=google", "https://b.test", true},
      {"https://B.TEST:443/auth/v1/authorize", "https://b.test/", true},
      {"http://127.0.0.1:8787/auth/v1/authorize?provider=google", "http://127.0.0.1:8787", true},
      {"https://gw.test/project/auth/v1/authorize", "https://gw.test/project", true},
      {"https://evil.test/auth/v1/authorize", "https://b.test", false},
      {"https://b.test.evil.test/auth/v1/authorize", "https://b.test", false},
      {"http://b.test/auth/v1/authorize", "https://b.test", false},
      {"https://b.test:8443/auth/v1/authorize", "https://b.test", false},
      {"http://127.0.0.1:8788/auth/v1/authorize", "http://127.0.0.1:8787", false},
      {"https://b.test/auth/v1/authorize/../../elsewhere", "https://b.test", false},
      {"https://b.test/elsewhere?x=/auth/v1/authorize", "https://b.test", false},
      {"https://user@b.test/auth/v1/authorize", "https://b.test", false},
      {"file:///auth/v1/authorize", "https://b.test", false},
  };
  for (const auto& c : cases) {
    std::string error = errorOf([&] { auth::checkAuthorizeAddress(c.authUrl, c.backend); });
    if (c.ok) {
      EXPECT_EQ(error, "(no error)") << c.authUrl;
    } else {
      EXPECT_EQ(error, std::string("failed to start sign-in: \"") + c.authUrl + "\" is not the account service's sign-in address")
          << c.authUrl;
    }
  }
}

TEST(SignInPage, SaysHowTheSignInEndedAndHoldsNoSecret) {
  struct Case {
    auth::PageState state;
    const char* heading;
    const char* message;
  } cases[] = {
      {auth::PageState::SignedIn, "Success!", "You can now close this window and return to Quillan Desktop."},
      {auth::PageState::Cancelled, "Sign-in cancelled", "The sign-in was cancelled. You can close this window and return to Quillan Desktop."},
      {auth::PageState::Failed, "Sign-in failed", "The sign-in could not be completed. Close this window and try again in Quillan Desktop."},
      {auth::PageState::Error, "Error", "An error occurred. Please try again."},
      {auth::PageState::NoSession, "No Session Found", "We couldn't find your login session. Please try again."},
      {auth::PageState::Stopped, "Sign-in stopped",
       "The sign-in address was opened more than once, so this sign-in was stopped. Close this window and start the "
       "sign-in again in Quillan Desktop."},
      {auth::PageState::NotThisBrowser, "Sign-in not recognised",
       "This sign-in was not started in this browser. Close this window and start the sign-in again in Quillan Desktop."},
  };
  for (const auto& c : cases) {
    std::string page = auth::callbackPage(c.state, "https://site.test/logo.png?a=1&b=2");
    EXPECT_EQ(heading(page), c.heading);
    EXPECT_NE(page.find(std::string("<title>") + c.heading + "</title>"), std::string::npos);
    EXPECT_NE(page.find(c.message), std::string::npos) << c.heading;
    EXPECT_NE(page.find("src=\"https://site.test/logo.png?a=1&amp;b=2\""), std::string::npos);
    EXPECT_NE(page.find("alt=\"Quillan Logo\""), std::string::npos);
    // The page sends nothing anywhere; only a successful one closes itself after 2 s.
    EXPECT_EQ(page.find("fetch"), std::string::npos);
    EXPECT_EQ(page.find("XMLHttpRequest"), std::string::npos);
    EXPECT_EQ(page.find("2000") != std::string::npos, c.state == auth::PageState::SignedIn) << c.heading;
  }
}

// ---- one sign-in, end to end through real HTTP --------------------------------------------------

TEST(SignInLoopback, CodeAtTheCallbackIsExchangedWithTheVerifierAndGivesTheSession) {
  Backend backend;
  SignIn signIn(backend);
  ASSERT_GT(signIn.port, 0) << signIn.callbackUrl;
  EXPECT_EQ(signIn.openedUrl.rfind(backend.url() + "/auth/v1/authorize?", 0), 0u) << signIn.openedUrl;
  EXPECT_EQ(queryValue(signIn.openedUrl, "code_challenge_method"), "s256");
  EXPECT_EQ(queryValue(signIn.openedUrl, "provider"), "google");
  EXPECT_EQ(signIn.openedUrl.find("skip_http_redirect"), std::string::npos);

  auto page = signIn.returnWithCode();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(heading(page->body), "Success!");
  ASSERT_TRUE(signIn.finishedWithin(5s));
  EXPECT_EQ(signIn.result(), "ok");

  // The program traded the code once, with the verifier whose S256 went out as the challenge.
  auto exchanges = backend.exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].grant, "pkce");
  EXPECT_EQ(exchanges[0].apikey, kAnonKey);
  EXPECT_EQ(exchanges[0].authorization, std::string("Bearer ") + kAnonKey);
  EXPECT_EQ(exchanges[0].body["auth_code"], "code-1");
  const std::string verifier = exchanges[0].body["code_verifier"];
  EXPECT_EQ(auth::pkceChallenge(verifier), signIn.challenge);
  // The verifier went nowhere else: not into the browser's address, not into the page served.
  EXPECT_EQ(signIn.openedUrl.find(verifier), std::string::npos);
  EXPECT_EQ(page->body.find(verifier), std::string::npos);

  auto events = signIn.sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "oauth-callback");
  EXPECT_EQ(events[0].second.get<std::string>(),
            "#access_token=AT-code-1&expires_at=1900000000&expires_in=3600&refresh_token=RT-code-1&token_type=bearer");
  EXPECT_EQ(page->body.find("AT-code-1"), std::string::npos);
  EXPECT_FALSE(portAccepts(signIn.port));
}

// Another local process (on a shared machine: another user's) that finds the port, or a web
// page in the browser, tries everything it can think of; it gets nothing it can use, and the
// sign-in goes on waiting for the user's own browser.
TEST(SignInLoopback, AnotherProcessThatFindsThePortGetsNothingItCanUse) {
  Backend backend;
  SignIn signIn(backend);
  const std::string host = "127.0.0.1:" + std::to_string(signIn.port);
  struct Probe {
    std::string what;
    std::function<httplib::Result()> send;
    int status;
    const char* pageHeading;  // for 200
  };
  auto get = [&](const std::string& p, httplib::Headers h = {}) { return [&signIn, p, h] { return signIn.browser().Get(p, h); }; };
  std::vector<Probe> probes = {
      {"the old callback path", get("/callback"), 404, nullptr},
      {"the old callback path with tokens", get("/callback?access_token=X&refresh_token=Y"), 404, nullptr},
      {"the old delivery path", get("/save?data=%23access_token%3DX%26refresh_token%3DY"), 404, nullptr},
      {"the root", get("/"), 404, nullptr},
      {"a favicon", get("/favicon.ico"), 404, nullptr},
      {"a guessed path", get("/cb-00000000000000000000000000000000?code=forged"), 404, nullptr},
      {"the path's prefix", get(signIn.path.substr(0, 20) + "?code=forged"), 404, nullptr},
      {"the path with more after it", get(signIn.path + "/x?code=forged"), 404, nullptr},
      {"the right path, a rebound host name", get(signIn.path + "?code=forged", {{"Host", "evil.test:" + std::to_string(signIn.port)}}), 404, nullptr},
      {"the right path, localhost", get(signIn.path + "?code=forged", {{"Host", "localhost:" + std::to_string(signIn.port)}}), 404, nullptr},
      {"the right path, another port", get(signIn.path + "?code=forged", {{"Host", "127.0.0.1:1"}}), 404, nullptr},
      {"the right path, no port", get(signIn.path + "?code=forged", {{"Host", "127.0.0.1"}}), 404, nullptr},
      {"the right path by POST", [&] { return signIn.browser().Post(signIn.path + "?code=forged", "code=forged", "application/x-www-form-urlencoded"); }, 404, nullptr},
      {"the right path by HEAD", [&] { return signIn.browser().Head(signIn.path + "?code=forged"); }, 404, nullptr},
      // Whoever has not the cookie the launch gave the user's browser is refused outright.
      {"the right path without the browser's cookie", [&] { return signIn.plainClient().Get(signIn.path + "?code=forged"); }, 403, "Sign-in not recognised"},
      // Tokens anywhere but in a code are not looked at: the page says there is nothing.
      {"tokens in the query", get(signIn.path + "?access_token=FOREIGN&refresh_token=FOREIGN"), 200, "No Session Found"},
      {"an empty code", get(signIn.path + "?code="), 200, "No Session Found"},
      {"nothing", get(signIn.path), 200, "No Session Found"},
  };
  for (const Probe& p : probes) {
    auto res = p.send();
    ASSERT_TRUE(res) << p.what;
    EXPECT_EQ(res->status, p.status) << p.what;
    if (p.pageHeading) EXPECT_EQ(heading(res->body), p.pageHeading) << p.what;
    for (const std::string& secret : {signIn.path, signIn.challenge, signIn.cookie}) {
      EXPECT_EQ(res->body.find(secret), std::string::npos) << p.what;
      for (const auto& [k, v] : res->headers) EXPECT_EQ(v.find(secret), std::string::npos) << p.what << " " << k;
    }
  }
  // Requests no client library would send: two Host headers, none at all, an absolute target.
  for (const std::string& raw :
       {"GET " + signIn.path + "?code=forged HTTP/1.1\r\nHost: " + host + "\r\nHost: evil.test\r\nConnection: close\r\n\r\n",
        "GET " + signIn.path + "?code=forged HTTP/1.0\r\n\r\n",
        "GET http://" + host + signIn.path + "?code=forged HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"}) {
    std::string answer = rawExchange(signIn.port, raw);
    EXPECT_TRUE(answer.rfind("HTTP/1.1 404", 0) == 0 || answer.rfind("HTTP/1.1 400", 0) == 0) << raw << "\n" << answer;
  }
  EXPECT_FALSE(signIn.finishedWithin(200ms));
  EXPECT_TRUE(signIn.sink.events().empty());
  EXPECT_TRUE(backend.exchanges().empty());

  // The user's own browser still completes the sign-in.
  auto page = signIn.returnWithCode();
  ASSERT_TRUE(page);
  EXPECT_EQ(heading(page->body), "Success!");
  ASSERT_TRUE(signIn.finishedWithin(5s));
  EXPECT_EQ(signIn.sink.events().at(0).second.get<std::string>().rfind("#access_token=AT-code-", 0), 0u);
}

// Someone who learnt the callback address (it is on the browser's command line) delivers a code
// of their own account, issued for their own challenge: the exchange with our verifier is
// refused and nobody is signed in.
TEST(SignInLoopback, ACodeIssuedForAnotherChallengeSignsNobodyIn) {
  Backend backend;
  SignIn signIn(backend);
  const std::string foreign = backend.issue(auth::newPkce().challenge);
  auto page = signIn.browser().Get(signIn.path + "?code=" + foreign);
  ASSERT_TRUE(page);
  EXPECT_EQ(heading(page->body), "Sign-in failed");
  ASSERT_TRUE(signIn.finishedWithin(5s));
  EXPECT_EQ(signIn.result(), "ok");
  auto events = signIn.sink.events();
  ASSERT_EQ(events.size(), 1u);
  const std::string data = events[0].second;
  EXPECT_EQ(data.find("access_token"), std::string::npos) << data;
  EXPECT_EQ(data,
            "#error=server_error&error_description=the+account+service+refused+the+sign-in%3A+code+challenge+does+not+"
            "match+previously+saved+code+verifier");
}

TEST(SignInLoopback, TheBackendsRefusalsAndSilenceEndTheSignInAsFailures) {
  struct Case {
    const char* what;
    std::function<std::string(Backend&, SignIn&)> code;
    bool backendDown;
    const char* pageHeading;
    const char* eventStart;
  } cases[] = {
      {"a code the backend never issued", [](Backend&, SignIn&) { return std::string("made-up"); }, false, "Sign-in failed",
       "#error=server_error&error_description=the+account+service+refused+the+sign-in%3A+invalid+flow+state"},
      {"a code already presented once", [](Backend& b, SignIn& s) {
         // A code is good once, whoever presents it first and with whatever verifier.
         std::string code = b.issue(s.challenge);
         httplib::Client(b.url()).Post("/auth/v1/token?grant_type=pkce", {{"apikey", kAnonKey}},
                                       Json{{"auth_code", code}, {"code_verifier", "x"}}.dump(), "application/json");
         return code;
       }, false, "Sign-in failed", "#error=server_error&error_description=the+account+service+refused+the+sign-in%3A+invalid+flow+state"},
      {"no backend", [](Backend& b, SignIn& s) { return b.issue(s.challenge); }, true, "Error",
       "#error=server_error&error_description=the+account+service+could+not+be+reached%3A+POST+"},
  };
  for (const auto& c : cases) {
    Backend backend;
    auth::LoopbackOptions options = backend.options();
    if (c.backendDown) {
      options.backendUrl = "http://127.0.0.1:" + std::to_string(testing::closedPort());
      options.relay->allowedOrigins = std::vector<std::string>{options.backendUrl};
    }
    SignIn signIn(backend, options);
    ASSERT_GT(signIn.port, 0) << c.what;
    auto page = signIn.browser().Get(signIn.path + "?code=" + c.code(backend, signIn));
    ASSERT_TRUE(page) << c.what;
    EXPECT_EQ(heading(page->body), c.pageHeading) << c.what;
    ASSERT_TRUE(signIn.finishedWithin(5s)) << c.what;
    EXPECT_EQ(signIn.result(), "ok") << c.what;
    const std::string data = signIn.sink.events().at(0).second;
    EXPECT_EQ(data.rfind(c.eventStart, 0), 0u) << c.what << ": " << data;
  }
}

TEST(SignInLoopback, ARefusalInTheBrowserEndsTheSignInWithoutAnExchange) {
  struct Case {
    const char* query;
    const char* pageHeading;
    const char* event;
  } cases[] = {
      {"?error=access_denied&error_code=access_denied&error_description=The+user+denied+the+sign-in+request",
       "Sign-in cancelled",
       "#error=access_denied&error_code=access_denied&error_description=The+user+denied+the+sign-in+request"},
      {"?error=server_error&error_description=Unable+to+exchange+external+code", "Sign-in failed",
       "#error=server_error&error_description=Unable+to+exchange+external+code"},
  };
  for (const auto& c : cases) {
    Backend backend;
    SignIn signIn(backend);
    auto page = signIn.browser().Get(signIn.path + c.query);
    ASSERT_TRUE(page);
    EXPECT_EQ(heading(page->body), c.pageHeading);
    ASSERT_TRUE(signIn.finishedWithin(5s));
    EXPECT_EQ(signIn.result(), "ok");
    EXPECT_EQ(signIn.sink.events().at(0).second, c.event);
    EXPECT_TRUE(backend.exchanges().empty());
  }
}

TEST(SignInLoopback, TwoCodesAtOnceAreNotBothTraded) {
  Backend backend;
  backend.exchangeDelay = 300ms;
  SignIn signIn(backend);
  auto first = std::async(std::launch::async, [&] { return signIn.returnWithCode(); });
  std::this_thread::sleep_for(50ms);
  auto second = signIn.returnWithCode();
  auto firstPage = first.get();
  ASSERT_TRUE(firstPage);
  EXPECT_EQ(heading(firstPage->body), "Success!");
  EXPECT_TRUE(!second || second->status == 404);
  ASSERT_TRUE(signIn.finishedWithin(5s));
  EXPECT_EQ(backend.exchanges().size(), 1u);
  EXPECT_EQ(signIn.sink.events().size(), 1u);
}

TEST(SignInLoopback, AbandonedSignInGivesUpAndALaterOneWorks) {
  Backend backend;
  auth::LoopbackOptions quick;
  quick.giveUpAfter = 300ms;
  SignIn abandoned(backend, quick);
  ASSERT_TRUE(abandoned.finishedWithin(5s));
  EXPECT_EQ(abandoned.result(), "sign-in timed out: the browser did not return to the application");
  EXPECT_FALSE(portAccepts(abandoned.port));

  SignIn later(backend);
  later.returnWithCode();
  ASSERT_TRUE(later.finishedWithin(5s));
  EXPECT_EQ(later.result(), "ok");
}

TEST(SignInLoopback, CancellingEndsTheWaitingSignInsAndNoLaterOne) {
  Backend backend;
  auth::SignInCanceller canceller;
  canceller.cancelAll();  // nothing waiting: nothing happens
  SignIn first(backend, {}, &canceller), second(backend, {}, &canceller);
  canceller.cancelAll();
  ASSERT_TRUE(first.finishedWithin(5s));
  ASSERT_TRUE(second.finishedWithin(5s));
  EXPECT_EQ(first.result(), "sign-in cancelled");
  EXPECT_EQ(second.result(), "sign-in cancelled");
  EXPECT_FALSE(portAccepts(first.port));
  EXPECT_TRUE(first.sink.events().empty());

  SignIn again(backend, {}, &canceller);
  EXPECT_FALSE(again.finishedWithin(200ms));
  again.returnWithCode();
  ASSERT_TRUE(again.finishedWithin(5s));
  EXPECT_EQ(again.result(), "ok");
}

TEST(SignInLoopback, SeveralSignInsRunSideBySide) {
  Backend backend;
  SignIn first(backend), second(backend);
  EXPECT_NE(first.port, second.port);
  EXPECT_NE(first.path, second.path);
  EXPECT_NE(first.challenge, second.challenge);
  // One sign-in's path means nothing on the other's port.
  auto crossed = second.browser().Get(first.path + "?code=" + backend.issue(first.challenge));
  ASSERT_TRUE(crossed);
  EXPECT_EQ(crossed->status, 404);
  second.returnWithCode();
  ASSERT_TRUE(second.finishedWithin(5s));
  EXPECT_FALSE(first.finishedWithin(200ms));
  first.returnWithCode();
  ASSERT_TRUE(first.finishedWithin(5s));
  EXPECT_NE(first.sink.events().at(0).second, second.sink.events().at(0).second);
}

TEST(SignInLoopback, FailuresBeforeWaitingCloseThePort) {
  Backend backend;
  RecordingSink sink;
  int port = 0;
  EXPECT_EQ(errorOf([&] {
              auth::signInWithBrowser(backend.url() + "/auth/v1/authorize?provider=google", sink,
                                      [&](const std::string& url) {
                                        std::smatch m;
                                        if (std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/start-[0-9a-f]{32})"))) {
                                          port = std::stoi(m[1]);
                                        }
                                        throw NativeError("no browser here");
                                      },
                                      backend.options());
            }),
            "failed to open browser: no browser here");
  ASSERT_GT(port, 0);
  EXPECT_FALSE(portAccepts(port));
  bool opened = false;
  auto never = [&](const std::string&) { opened = true; };
  EXPECT_EQ(errorOf([&] { auth::signInWithBrowser("http://bad host/", sink, never, backend.options()); })
                .rfind("failed to parse auth URL: ", 0),
            0u);
  // An address that is not the backend's own sign-in address is not opened at all.
  EXPECT_EQ(errorOf([&] { auth::signInWithBrowser("https://evil.test/auth/v1/authorize", sink, never, backend.options()); }),
            "failed to start sign-in: \"https://evil.test/auth/v1/authorize\" is not the account service's sign-in address");
  EXPECT_FALSE(opened);
  EXPECT_TRUE(sink.events().empty());
}

// The listener shares its port with nobody: another socket, even one asking to share, cannot be
// bound beside it and take the browser's return; and the browser the program starts does not
// inherit it.
TEST(SignInLoopback, TheListenerSharesItsPortWithNobody) {
  Backend backend;
  SignIn signIn(backend);
  for (bool share : {false, true}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    if (share) {
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(signIn.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::close(fd);
    EXPECT_EQ(rc, -1) << "share " << share;
    EXPECT_EQ(err, EADDRINUSE) << "share " << share;
  }
  // Find the listener among this process's descriptors.
  int listener = -1;
  for (int fd = 0; fd < 4096 && listener < 0; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int accepting = 0;
    socklen_t alen = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == signIn.port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 &&
        accepting) {
      listener = fd;
    }
  }
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(::fcntl(listener, F_GETFD) & FD_CLOEXEC);
  int reuse = -1;
  socklen_t rlen = sizeof reuse;
  ::getsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &reuse, &rlen);
  EXPECT_EQ(reuse, 0);
  signIn.returnWithCode();
  ASSERT_TRUE(signIn.finishedWithin(5s));
}

TEST(SignInLoopback, EveryAnswerForbidsFramingAndReferrers) {
  Backend backend;
  SignIn signIn(backend);
  struct Answer {
    std::string what;
    int expectedStatus;
    httplib::Result res;
  };
  std::vector<Answer> answers;
  answers.push_back({"nothing to deliver", 200, signIn.browser().Get(signIn.path)});
  answers.push_back({"unknown path", 404, signIn.browser().Get("/callback")});
  answers.push_back({"by POST", 404, signIn.browser().Post(signIn.path, "", "text/plain")});
  answers.push_back({"delivery", 200, signIn.returnWithCode()});
  for (const Answer& a : answers) {
    ASSERT_TRUE(a.res) << a.what;
    EXPECT_EQ(a.res->status, a.expectedStatus) << a.what;
    const httplib::Headers& h = a.res->headers;
    auto value = [&](const char* name) {
      auto it = h.find(name);
      return it == h.end() ? std::string("(missing)") : it->second;
    };
    EXPECT_EQ(value("X-Frame-Options"), "DENY") << a.what;
    EXPECT_EQ(value("Content-Security-Policy"), "frame-ancestors 'none'") << a.what;
    EXPECT_EQ(value("Referrer-Policy"), "no-referrer") << a.what;
    EXPECT_EQ(h.count("X-Frame-Options"), 1u) << a.what;
  }
  ASSERT_TRUE(signIn.finishedWithin(5s));
  EXPECT_EQ(signIn.result(), "ok");
}

TEST(SignInLoopback, MalformedRequestAnswerForbidsFramingToo) {
  Backend backend;
  SignIn signIn(backend);
  std::string answer = rawExchange(signIn.port, "NOT-A-REQUEST-LINE\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos) << answer;
}

// A real browser started at the launch address, as the program starts it: it keeps the launch
// cookie through the redirects and brings it to the callback (SameSite=Lax lets it through on a
// top-level navigation). Tokens in the fragment (what an implicit-flow answer, or a page that
// found the port, would bring) stay in the browser and sign nobody in; a code for our challenge
// signs in.
TEST(SignInLoopback, ARealBrowserSignsInWithACodeAndNeverWithFragmentTokens) {
  const char* chromium = "/usr/bin/chromium";
  if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "no chromium";
  auto load = [&](const std::string& address) {
    std::string command = std::string(chromium) +
                          " --headless --no-sandbox --disable-gpu --virtual-time-budget=3000 --dump-dom '" + address +
                          "' 2>/dev/null";
    std::string dom;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) dom.append(buf, n);
      ::pclose(p);
    }
    return dom;
  };
  Backend backend;
  {
    backend.fragmentTokens = true;
    auth::SignInCanceller canceller;
    SignIn signIn(backend, {}, &canceller, /*launch=*/false);
    std::string dom = load(signIn.launchUrl);
    // The cookie came along: the callback looked for a code (and found none) instead of refusing.
    EXPECT_EQ(heading(dom), "No Session Found") << dom;
    EXPECT_FALSE(signIn.finishedWithin(300ms));
    EXPECT_TRUE(signIn.sink.events().empty());
    canceller.cancelAll();
  }
  backend.fragmentTokens = false;
  SignIn signIn(backend, {}, nullptr, /*launch=*/false);
  std::string dom = load(signIn.launchUrl);
  EXPECT_EQ(heading(dom), "Success!") << dom;
  ASSERT_TRUE(signIn.finishedWithin(10s));
  EXPECT_EQ(signIn.result(), "ok");
  ASSERT_EQ(signIn.sink.events().size(), 1u);
  EXPECT_EQ(signIn.sink.events()[0].second.get<std::string>().rfind("#access_token=AT-code-", 0), 0u);
}

// ---- the launch address and its cookie ----------------------------------------------------------

// The browser's command line (readable by every user of the machine) names neither the callback
// nor the challenge: only the launch address, which answers once with the cookie and the way on.
TEST(SignInLaunch, TheBrowserIsStartedAtALaunchAddressThatSetsTheCookieAndRedirects) {
  Backend backend;
  SignIn signIn(backend);
  ASSERT_GT(signIn.port, 0) << signIn.launchUrl;
  EXPECT_EQ(signIn.launchUrl.find("/cb-"), std::string::npos);
  EXPECT_EQ(signIn.launchUrl.find("authorize"), std::string::npos);
  ASSERT_FALSE(signIn.challenge.empty());
  EXPECT_EQ(signIn.launchUrl.find(signIn.challenge), std::string::npos);
  EXPECT_EQ(signIn.launchUrl.find(signIn.path.substr(4)), std::string::npos);

  ASSERT_TRUE(signIn.launchAnswer);
  const httplib::Response& launch = *signIn.launchAnswer;
  EXPECT_EQ(launch.status, 303);
  EXPECT_EQ(launch.get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(launch.get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(launch.get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(signIn.openedUrl.rfind(backend.url() + "/auth/v1/authorize?", 0), 0u) << signIn.openedUrl;
  EXPECT_TRUE(std::regex_match(signIn.callbackUrl, std::regex(R"(http://127\.0\.0\.1:\d+/cb-[0-9a-f]{32})"))) << signIn.callbackUrl;
  EXPECT_EQ(launch.get_header_value_count("Set-Cookie"), 1u);
  EXPECT_TRUE(std::regex_match(launch.get_header_value("Set-Cookie"),
                               std::regex("quillan_signin_" + std::to_string(signIn.port) +
                                          "=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Lax")))
      << launch.get_header_value("Set-Cookie");
  // Each sign-in has a secret of its own.
  SignIn other(backend);
  EXPECT_NE(other.cookie.substr(other.cookie.find('=')), signIn.cookie.substr(signIn.cookie.find('=')));

  auto page = signIn.returnWithCode();
  ASSERT_TRUE(page);
  EXPECT_EQ(heading(page->body), "Success!");
  // The finished sign-in leaves no cookie behind.
  EXPECT_EQ(page->get_header_value("Set-Cookie"),
            "quillan_signin_" + std::to_string(signIn.port) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  ASSERT_TRUE(signIn.finishedWithin(5s));
  EXPECT_EQ(signIn.result(), "ok");
}

// Someone who read the launch address off the command line but came second, or who learnt the
// callback some other way, has no cookie of the user's browser: the callback refuses them, takes
// nothing to the backend, and goes on waiting for the user.
TEST(SignInLaunch, TheCallbackIsTakenOnlyWithTheLaunchCookie) {
  Backend backend;
  SignIn signIn(backend);
  ASSERT_FALSE(signIn.cookie.empty());
  const std::string name = signIn.cookie.substr(0, signIn.cookie.find('='));
  const std::string secret = signIn.cookie.substr(signIn.cookie.find('=') + 1);
  std::string otherSecret = secret;
  otherSecret[0] = otherSecret[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    httplib::Headers headers;
  } cases[] = {
      {"no cookie", {}},
      {"an empty one", {{"Cookie", name + "="}}},
      {"a wrong secret", {{"Cookie", name + "=" + otherSecret}}},
      {"the secret cut short", {{"Cookie", name + "=" + secret.substr(0, 63)}}},
      {"the secret and more", {{"Cookie", name + "=" + secret + "0"}}},
      {"the secret under another port's name", {{"Cookie", "quillan_signin_1=" + secret}}},
      {"the secret under a longer name", {{"Cookie", "x" + name + "=" + secret}}},
      {"the secret as a value of another cookie", {{"Cookie", "other=" + name + "=" + secret}}},
  };
  for (const auto& c : cases) {
    auto res = signIn.plainClient().Get(signIn.path + "?code=" + backend.issue(signIn.challenge), c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
    EXPECT_EQ(heading(res->body), "Sign-in not recognised") << c.what;
    EXPECT_EQ(res->body.find(secret), std::string::npos) << c.what;
  }
  EXPECT_FALSE(signIn.finishedWithin(200ms));
  EXPECT_TRUE(backend.exchanges().empty());
  EXPECT_TRUE(signIn.sink.events().empty());

  // The user's browser, which sends the cookie among others, still signs in.
  auto page = signIn.plainClient().Get(signIn.path + "?code=" + backend.issue(signIn.challenge),
                                       {{"Cookie", "a=1; " + signIn.cookie + "; b=2"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(heading(page->body), "Success!");
  ASSERT_TRUE(signIn.finishedWithin(5s));
  EXPECT_EQ(signIn.result(), "ok");
  EXPECT_EQ(backend.exchanges().size(), 1u);
}

// Only one browser can hold the cookie; when the launch address is opened a second time (the
// user's browser after someone else, or someone else after it) the sign-in cannot tell which one
// is the user's, so it ends and says so, on the page and to the program.
TEST(SignInLaunch, ASecondRequestToTheLaunchAddressEndsTheSignIn) {
  Backend backend;
  SignIn signIn(backend);
  auto again = signIn.plainClient().Get(signIn.launchPath);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(heading(again->body), "Sign-in stopped");
  EXPECT_NE(again->body.find("opened more than once"), std::string::npos);
  EXPECT_EQ(again->get_header_value("Location"), "");
  EXPECT_EQ(again->body.find(signIn.challenge), std::string::npos);
  ASSERT_TRUE(signIn.finishedWithin(5s));
  EXPECT_EQ(signIn.result(), auth::kLaunchedTwiceError);
  EXPECT_FALSE(portAccepts(signIn.port));
  // The first browser's code comes too late: nothing is exchanged, nobody is signed in.
  EXPECT_FALSE(signIn.returnWithCode());
  EXPECT_TRUE(backend.exchanges().empty());
  EXPECT_TRUE(signIn.sink.events().empty());
}

}  // namespace
}  // namespace quillan
