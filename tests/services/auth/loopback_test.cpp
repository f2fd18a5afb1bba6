#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/url.h"
#include "services/auth/loopback.h"

namespace quillan {
namespace {

using namespace std::chrono_literals;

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

// One sign-in running in the background, with the test playing the browser.
class SignIn {
 public:
  explicit SignIn(const std::string& authUrl = "https://backend.test/auth/v1/authorize?provider=google",
                  auth::LoopbackOptions options = {}) {
    std::future<std::string> opened = opened_.get_future();
    result_ = std::async(std::launch::async, [this, authUrl, options]() -> std::string {
      try {
        auth::signInWithBrowser(
            authUrl, sink, [this](const std::string& url) { opened_.set_value(url); }, options);
        return "ok";
      } catch (const std::exception& e) {
        return e.what();
      }
    });
    if (opened.wait_for(5s) != std::future_status::ready) throw std::runtime_error("browser never opened");
    openedUrl = opened.get();
    auto parsed = url::parse(openedUrl);
    for (const auto& [k, v] : url::parseQuery(parsed->rawQuery)) {
      if (k == "redirect_to") callbackUrl = v;
    }
    std::smatch m;
    if (std::regex_match(callbackUrl, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/callback)"))) port = std::stoi(m[1]);
  }

  // A failed test must not leave the call waiting for its full time limit.
  ~SignIn() {
    if (port > 0 && !finishedWithin(0ms)) save("", secretFromPage());
  }

  httplib::Client browser() { return httplib::Client("127.0.0.1", port); }

  // What the callback page's script does: load the page, then send query + fragment to /save.
  std::string secretFromPage() {
    auto res = browser().Get("/callback");
    if (!res) return {};
    std::smatch m;
    std::regex_search(res->body, m, std::regex("var secret = \"([0-9a-f]+)\""));
    return m[1];
  }
  httplib::Result save(const std::string& data, const std::string& secret) {
    std::string path = "/save?data=" + url::queryEscape(data);
    if (!secret.empty()) path += "&secret=" + secret;
    return browser().Get(path);
  }

  bool finishedWithin(std::chrono::milliseconds d) {
    return !result_.valid() || result_.wait_for(d) == std::future_status::ready;
  }
  std::string result() { return result_.get(); }

  RecordingSink sink;
  std::string openedUrl;
  std::string callbackUrl;
  int port = 0;

 private:
  std::promise<std::string> opened_;
  std::future<std::string> result_;
};

bool portAccepts(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(1, 0);
  return static_cast<bool>(c.Get("/callback"));
}

TEST(SignInAddress, RedirectIsReplacedAndQuerySorted) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://b.test/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A0%2Fcallback",
       "https://b.test/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback"},
      {"https://b.test/authorize?z=1&a=two+words&m=%C3%A9&redirect_to=x&redirect_to=y#keep",
       "https://b.test/authorize?a=two+words&m=%C3%A9&redirect_to=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback&z=1#keep"},
      {"https://b.test/authorize",
       "https://b.test/authorize?redirect_to=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback"},
      {"https://b.test/authorize?b=2&b=1&a=%zz&c", "https://b.test/authorize?b=2&b=1&c=&redirect_to=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::withRedirect(c.in, "http://127.0.0.1:5555/callback"), c.out) << c.in;
  }
  try {
    auth::withRedirect("https://bad host/x", "http://127.0.0.1:1/callback");
    FAIL() << "expected an error";
  } catch (const NativeError& e) {
    EXPECT_STREQ(e.what(), "failed to parse auth URL: parse \"https://bad host/x\": invalid character \" \" in host name");
  }
}

TEST(SignInPage, CarriesTheTextsAndTheSecret) {
  std::string page = auth::callbackPage("00ff", "https://site.test/logo.png?a=1&b=2");
  for (const char* text : {"<title>Authenticating...</title>", "Please wait while we complete the login process.",
                           "Success!", "You can now close this window and return to Quillan Desktop.", "\"Error\"",
                           "An error occurred. Please try again.", "No Session Found",
                           "We couldn't find your login session. Please try again.", "Sign-in cancelled", "Sign-in failed",
                           "alt=\"Quillan Logo\"",
                           "src=\"https://site.test/logo.png?a=1&amp;b=2\"", "var secret = \"00ff\"", "2000"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

TEST(SignInLoopback, FragmentWithTokensGivesOneEventAndEndsTheCall) {
  SignIn signIn;
  ASSERT_GT(signIn.port, 0);
  EXPECT_EQ(signIn.openedUrl.rfind("https://backend.test/auth/v1/authorize?provider=google&redirect_to=", 0), 0u);

  auto page = signIn.browser().Get("/callback");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  std::string secret = signIn.secretFromPage();
  ASSERT_EQ(secret.size(), 64u);

  auto saved = signIn.save("#access_token=AT.x.y&expires_in=3600&refresh_token=RT&token_type=bearer", secret);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(saved->body, "");
  ASSERT_TRUE(signIn.finishedWithin(5s));
  EXPECT_EQ(signIn.result(), "ok");
  auto events = signIn.sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "oauth-callback");
  std::string data = events[0].second.get<std::string>();
  EXPECT_EQ(data, "#access_token=AT.x.y&expires_in=3600&refresh_token=RT&token_type=bearer");
  EXPECT_FALSE(portAccepts(signIn.port));
}

TEST(SignInLoopback, CodeOnlyReturnIsDelivered) {
  SignIn signIn;
  signIn.save("?code=abc123", signIn.secretFromPage());
  ASSERT_TRUE(signIn.finishedWithin(5s));
  EXPECT_EQ(signIn.result(), "ok");
  EXPECT_EQ(signIn.sink.events().at(0).second, "?code=abc123");
}

TEST(SignInLoopback, NoDataStillEndsTheCallWithAnEmptyEvent) {
  SignIn signIn;
  std::string secret = signIn.secretFromPage();
  // Loading the page with nothing to deliver keeps the call waiting.
  EXPECT_FALSE(signIn.finishedWithin(300ms));
  auto res = signIn.browser().Get("/save?secret=" + secret);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(signIn.finishedWithin(5s));
  EXPECT_EQ(signIn.result(), "ok");
  EXPECT_EQ(signIn.sink.events().at(0).second, "");
}

TEST(SignInLoopback, DeliveryWithoutTheSecretIsRefusedAndTheCallKeepsWaiting) {
  SignIn signIn;
  std::string secret = signIn.secretFromPage();
  std::string wrong = secret;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  for (const std::string& s : {std::string(), wrong, secret.substr(0, 10)}) {
    auto res = signIn.save("#access_token=FOREIGN&refresh_token=FOREIGN", s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << s;
  }
  EXPECT_FALSE(signIn.finishedWithin(300ms));
  EXPECT_TRUE(signIn.sink.events().empty());
  signIn.save("#access_token=MINE&refresh_token=MINE", secret);
  ASSERT_TRUE(signIn.finishedWithin(5s));
  auto events = signIn.sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, "#access_token=MINE&refresh_token=MINE");
}

TEST(SignInLoopback, OtherPathsAreNotFound) {
  SignIn signIn;
  auto res = signIn.browser().Get("/favicon.ico");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  signIn.save("", signIn.secretFromPage());
  ASSERT_TRUE(signIn.finishedWithin(5s));
}

TEST(SignInLoopback, AbandonedSignInGivesUpAndALaterOneWorks) {
  auth::LoopbackOptions quick;
  quick.giveUpAfter = 300ms;
  SignIn abandoned("https://backend.test/authorize", quick);
  ASSERT_TRUE(abandoned.finishedWithin(5s));
  EXPECT_EQ(abandoned.result(), "sign-in timed out: the browser did not return to the application");
  EXPECT_FALSE(portAccepts(abandoned.port));

  SignIn later;
  later.save("#access_token=a&refresh_token=b", later.secretFromPage());
  ASSERT_TRUE(later.finishedWithin(5s));
  EXPECT_EQ(later.result(), "ok");
}

TEST(SignInLoopback, SeveralSignInsRunSideBySide) {
  SignIn first, second;
  EXPECT_NE(first.port, second.port);
  second.save("#access_token=second&refresh_token=2", second.secretFromPage());
  ASSERT_TRUE(second.finishedWithin(5s));
  EXPECT_FALSE(first.finishedWithin(200ms));
  // One server's secret is no good on the other.
  auto crossed = first.save("#access_token=x", second.secretFromPage());
  EXPECT_TRUE(!crossed || crossed->status == 403);
  first.save("#access_token=first&refresh_token=1", first.secretFromPage());
  ASSERT_TRUE(first.finishedWithin(5s));
  EXPECT_EQ(first.sink.events().at(0).second, "#access_token=first&refresh_token=1");
  EXPECT_EQ(second.sink.events().at(0).second, "#access_token=second&refresh_token=2");
}

TEST(SignInLoopback, FailuresBeforeWaitingCloseThePort) {
  RecordingSink sink;
  int port = 0;
  try {
    auth::signInWithBrowser("https://backend.test/authorize", sink, [&](const std::string& url) {
      auto parsed = url::parse(url);
      for (const auto& [k, v] : url::parseQuery(parsed->rawQuery)) {
        if (k == "redirect_to") port = std::stoi(v.substr(v.rfind(':') + 1));
      }
      throw NativeError("no browser here");
    });
    FAIL() << "expected an error";
  } catch (const NativeError& e) {
    EXPECT_STREQ(e.what(), "failed to open browser: no browser here");
  }
  ASSERT_GT(port, 0);
  EXPECT_FALSE(portAccepts(port));
  try {
    auth::signInWithBrowser("http://bad host/", sink, [](const std::string&) {});
    FAIL() << "expected an error";
  } catch (const NativeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to parse auth URL: ", 0), 0u);
  }
}

// A raw exchange, for answers no well-formed client would provoke.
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

TEST(SignInLoopback, EveryAnswerForbidsFramingAndReferrers) {
  SignIn signIn;
  const std::string secret = signIn.secretFromPage();
  struct Answer {
    std::string what;
    int expectedStatus;
    httplib::Result res;
  };
  std::vector<Answer> answers;
  answers.push_back({"callback page", 200, signIn.browser().Get("/callback")});
  answers.push_back({"callback page by POST", 200, signIn.browser().Post("/callback", "", "text/plain")});
  answers.push_back({"save without the secret", 403, signIn.save("#access_token=x", "")});
  answers.push_back({"unknown path", 404, signIn.browser().Get("/favicon.ico")});
  answers.push_back({"delivery", 200, signIn.save("#access_token=a&refresh_token=b", secret)});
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
  SignIn signIn;
  std::string answer = rawExchange(signIn.port, "NOT-A-REQUEST-LINE\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos) << answer;
  signIn.save("", signIn.secretFromPage());
  ASSERT_TRUE(signIn.finishedWithin(5s));
}

// The callback page's own script, run by a real browser when one is installed: it
// delivers what came back and says truthfully how the sign-in ended.
TEST(SignInLoopback, CallbackPageScriptDeliversInARealBrowser) {
  const char* chromium = "/usr/bin/chromium";
  if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "no chromium";
  struct Case {
    const char* suffix;
    const char* heading;
  } cases[] = {
      {"#access_token=tok&refresh_token=ref", "Success!"},
      {"?code=abc", "Success!"},
      {"?error=access_denied&error_description=denied#error=access_denied&error_description=denied", "Sign-in cancelled"},
      {"#error=server_error&error_description=boom", "Sign-in failed"},
      {"#expires_in=3600", "Sign-in failed"},
  };
  for (const auto& c : cases) {
    SignIn signIn;
    std::string command = std::string(chromium) +
                          " --headless --no-sandbox --disable-gpu --virtual-time-budget=1500 --dump-dom '" +
                          signIn.callbackUrl + c.suffix + "' 2>/dev/null";
    std::string dom;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) dom.append(buf, n);
      ::pclose(p);
    }
    ASSERT_TRUE(signIn.finishedWithin(10s)) << c.suffix << "\n" << dom;
    EXPECT_EQ(signIn.result(), "ok") << c.suffix;
    EXPECT_EQ(signIn.sink.events().at(0).second, c.suffix);
    EXPECT_NE(dom.find(std::string("<h1 id=\"heading\">") + c.heading + "</h1>"), std::string::npos) << c.suffix << "\n" << dom;
  }
}

}  // namespace
}  // namespace quillan
