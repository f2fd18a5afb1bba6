#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "common/base64.h"
#include "services/api/relay.h"
#include "shell/method_registry.h"
#include "test_helpers.h"
#include "test_servers.h"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using relay::HttpRelay;
using relay::RelayOptions;
using testing::CaptureServer;
using testing::DroppingServer;
using testing::HttpServer;
using testing::RecordingProxy;
using testing::TlsServer;
using testing::errorOf;

// The relay under test never reads the machine's proxy settings.
// Every test server is local, on a port of its own: loopback is allowed on any port here, and the
// service host over https (for its refusals). Exact origins are tested in url_policy_test.cpp.
RelayOptions direct() {
  RelayOptions o;
  o.proxy = relay::ProxySettings{};
  o.allowedOrigins = std::vector<std::string>{"http://127.0.0.1:*", "https://127.0.0.1:*", "http://localhost:*",
                                              "https://localhost:*", "http://[::1]:*", "https://[::1]:*",
                                              "https://quillan.app:*", "https://www.quillan.app:*"};
  return o;
}

TEST(RelayUrlCheck, RefusedAddressMakesNoRequest) {
  CaptureServer server;
  HttpRelay relay(direct());
  std::string port = std::to_string(server.port());
  EXPECT_EQ(errorOf([&] { relay.doJSON("GET", "ftp://localhost:" + port + "/x", {}, "", 1000); }),
            "unsupported scheme \"ftp\"");
  EXPECT_EQ(errorOf([&] { relay.doMultipart("http://quillan.app:" + port + "/x", {}, {}, {}, 1000); }),
            "quillan.app must be requested over https");
  EXPECT_EQ(server.connections(), 0);
}

TEST(RelayTimeLimit, FollowsTheTable) {
  struct Case {
    std::int64_t arg;
    std::int64_t ms;
  } cases[] = {{0, 30000},     {-5, 30000},     {1, 1000},           {500, 1000},          {999, 1000},
               {1000, 1000},   {45000, 45000},  {600000, 600000},    {600001, 600000},     {900000, 600000}};
  for (const auto& c : cases) EXPECT_EQ(relay::timeLimit(c.arg).count(), c.ms) << c.arg;
}

TEST(RelayTimeLimit, SlowAnswerTimesOutAfterOneSecondForShortTimeouts) {
  HttpServer server;
  std::atomic<bool> stop{false};
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  });
  server.start();
  HttpRelay relay(direct());
  auto t0 = std::chrono::steady_clock::now();
  std::string error = errorOf([&] { relay.doJSON("GET", server.url("/slow"), {}, "", 500); });
  auto elapsed = std::chrono::steady_clock::now() - t0;
  stop = true;
  EXPECT_EQ(error, "GET " + server.url("/slow") + ": request timed out");
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 2500ms);
}

TEST(RelayTimeLimit, ExpiryWhileReadingTheBodyIsAReadError) {
  HttpServer server;
  std::atomic<bool> stop{false};
  server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first part ", 11);
        return true;
      }
      for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  server.start();
  HttpRelay relay(direct());
  std::string error = errorOf([&] { relay.doJSON("GET", server.url("/stall"), {}, "", 1000); });
  stop = true;
  EXPECT_EQ(error, "GET " + server.url("/stall") + ": read response: request timed out");
}

TEST(RelayHeaders, CanonicalNamesAndTheTwoDefaults) {
  CaptureServer server;
  HttpRelay relay(direct());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/echo";

  relay::Response r = relay.doJSON("POST", url, {{"x-request-id", "abc"}, {"authorization", "Bearer t"}}, "{\"a\":1}", 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  // No body at all still gets the default content type.
  relay.doJSON("GET", url, {}, "", 0);
  // The caller's own content type and agent win, whatever their spelling.
  relay.doJSON("PUT", url, {{"content-type", "text/plain"}, {"USER-AGENT", "tester/1"}}, "hi", 0);
  relay.doJSON("DELETE", url, {{"X-EMPTY", ""}}, "", 0);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].rfind("POST /echo HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[0].find("\r\nX-Request-Id: abc\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("\r\nAuthorization: Bearer t\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("\r\nUser-Agent: Quillan Desktop\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("\r\nContent-Length: 7\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].find("Expect:"), std::string::npos);
  EXPECT_EQ(reqs[0].substr(reqs[0].size() - 7), "{\"a\":1}");

  EXPECT_EQ(reqs[1].rfind("GET /echo HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[1].find("\r\nContent-Type: application/json\r\n"), std::string::npos);

  EXPECT_EQ(reqs[2].rfind("PUT /echo HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[2].find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(reqs[2].find("application/json"), std::string::npos);
  EXPECT_NE(reqs[2].find("\r\nUser-Agent: tester/1\r\n"), std::string::npos);
  EXPECT_EQ(reqs[2].find("Quillan Desktop"), std::string::npos);

  EXPECT_EQ(reqs[3].rfind("DELETE /echo HTTP/1.1\r\n", 0), 0u);
  EXPECT_TRUE(std::regex_search(reqs[3], std::regex("\r\nX-Empty: ?\r\n"))) << reqs[3];
}

TEST(RelayHeaders, CanonicalKeyTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"content-type", "Content-Type"}, {"CONTENT-TYPE", "Content-Type"}, {"x-api-KEY", "X-Api-Key"},
               {"user-agent", "User-Agent"},     {"a", "A"},                       {"-x-", "-X-"},
               {"bad header", "bad header"},     {"with:colon", "with:colon"}};
  for (const auto& c : cases) EXPECT_EQ(relay::canonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(RelayHeaders, LineBreaksInHeadersAreRefusedBeforeSending) {
  CaptureServer server;
  HttpRelay relay(direct());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(errorOf([&] { relay.doJSON("GET", url, {{"X-A", "1\r\nX-Injected: 2"}}, "", 0); }),
            "GET " + url + ": invalid header field value for \"X-A\"");
  EXPECT_EQ(errorOf([&] { relay.doJSON("GET", url, {{"X A", "1"}}, "", 0); }),
            "GET " + url + ": invalid header field name \"X A\"");
  EXPECT_EQ(errorOf([&] { relay.doJSON("GE T", url, {}, "", 0); }), "GE T " + url + ": invalid method \"GE T\"");
  EXPECT_EQ(server.connections(), 0);
}

TEST(RelayResponses, ErrorStatusIsAResult) {
  HttpServer server;
  server.server().Post("/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{\"error\":\"boom\"}", "application/json");
  });
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();
  HttpRelay relay(direct());
  relay::Response r = relay.doJSON("POST", server.url("/fail"), {}, "{}", 5000);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"boom\"}");
  EXPECT_EQ(relay.doJSON("GET", server.url("/missing"), {}, "", 5000).status, 404);
  EXPECT_EQ(relay.renewals(), 0u);
}

// A body past the limit fails the call: a cut one would pass for the whole answer.
TEST(RelayResponses, ABodyLargerThanTheLimitFailsTheCall) {
  HttpServer server;
  std::string big(40 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  server.server().Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big.substr(0, relay::kBodyCap), "text/plain");
  });
  server.server().Get("/one-more", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big.substr(0, relay::kBodyCap + 1), "application/json");
  });
  // Sent in pieces without a length up front, as a streaming answer would be.
  server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= big.size()) {
        sink.done();
        return true;
      }
      const std::size_t n = std::min<std::size_t>(1 << 20, big.size() - offset);
      return sink.write(big.data() + offset, n);
    });
  });
  server.start();
  HttpRelay relay(direct());
  for (const char* path : {"/big", "/one-more", "/chunked"}) {
    EXPECT_EQ(errorOf([&] { relay.doJSON("GET", server.url(path), {}, "", 60000); }),
              "GET " + server.url(path) + ": read response: the response is larger than 32 MiB")
        << path;
  }
  // Exactly the limit is a whole answer, and the relay goes on working.
  relay::Response r = relay.doJSON("GET", server.url("/exact"), {}, "", 60000);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 33554432u);
  EXPECT_EQ(r.body, big.substr(0, 33554432));
}

TEST(RelayResponses, RedirectsAreFollowedUpToTen) {
  HttpServer server;
  server.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));
    }
  });
  server.server().Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/landing", 303);
  });
  server.server().Get("/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("landed by " + req.method, "text/plain");
  });
  server.start();
  HttpRelay relay(direct());
  EXPECT_EQ(relay.doJSON("GET", server.url("/hop/10"), {}, "", 5000).body, "arrived");
  EXPECT_EQ(errorOf([&] { relay.doJSON("GET", server.url("/hop/11"), {}, "", 5000); }),
            "GET " + server.url("/hop/11") + ": stopped after 10 redirects");
  relay::Response r = relay.doJSON("POST", server.url("/see-other"), {}, "{}", 5000);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "landed by GET");
}

TEST(RelayErrors, PasswordIsRedactedInErrorTexts) {
  HttpRelay relay(direct());
  int port = testing::closedPort();
  std::string error = errorOf([&] {
    relay.doJSON("POST", "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/x", {}, "{}", 2000);
  });
  EXPECT_EQ(error.rfind("POST http://user:xxxxx@127.0.0.1:" + std::to_string(port) + "/x: ", 0), 0u) << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos);
  EXPECT_EQ(relay.renewals(), 1u);
}

TEST(RelayMultipart, InvalidBase64FailsBeforeAnythingIsSent) {
  CaptureServer server;
  HttpRelay relay(direct());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload";
  std::string error = errorOf([&] {
    relay.doMultipart(url, {}, {{"pdfId", "1"}}, {{"good", "a.jpg", "aGk="}, {"image", "b.jpg", "not base64!"}}, 5000);
  });
  EXPECT_EQ(error, "decode file \"image\": illegal base64 data at input byte 3");
  // The body is built before the address is checked.
  EXPECT_EQ(errorOf([&] { relay.doMultipart("http://example.com/x", {}, {}, {{"image", "b.jpg", "%"}}, 5000); }),
            "decode file \"image\": illegal base64 data at input byte 0");
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(relay.renewals(), 0u);
}

TEST(RelayProxy, ServiceTrafficGoesThroughTheProxyAndLoopbackBypassesIt) {
  RecordingProxy proxy;
  HttpServer server;
  server.server().Get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  server.start();
  RelayOptions options = direct();
  options.proxy = relay::ProxySettings{proxy.url(), proxy.url(), ""};
  HttpRelay relay(options);

  std::string error = errorOf([&] { relay.doJSON("GET", "https://quillan.app/api/v1/version", {}, "", 5000); });
  EXPECT_EQ(error.rfind("GET https://quillan.app/api/v1/version: ", 0), 0u) << error;
  auto lines = proxy.firstLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "CONNECT quillan.app:443 HTTP/1.1");

  EXPECT_EQ(relay.doJSON("GET", server.url("/direct"), {}, "", 5000).body, "direct");
  EXPECT_EQ(relay.doJSON("GET", "http://localhost:" + std::to_string(server.port()) + "/direct", {}, "", 5000).body,
            "direct");
  EXPECT_EQ(proxy.firstLines().size(), 1u);
}

TEST(RelayProxy, EnvironmentProxyIsUsedWhenNoneIsConfigured) {
  RecordingProxy proxy;
  const char* old = std::getenv("HTTPS_PROXY");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  HttpRelay relay;  // reads the environment at first use
  errorOf([&] { relay.doJSON("GET", "https://www.quillan.app/x", {}, "", 3000); });
  if (saved) ::setenv("HTTPS_PROXY", saved->c_str(), 1);
  else ::unsetenv("HTTPS_PROXY");
  auto lines = proxy.firstLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "CONNECT www.quillan.app:443 HTTP/1.1");
}

TEST(RelayRenewal, DroppedConnectionRenewsTheClientOnce) {
  DroppingServer dropping;
  HttpServer good;
  good.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
  good.start();
  HttpRelay relay(direct());
  relay.start();
  EXPECT_EQ(relay.doJSON("GET", good.url("/ok"), {}, "", 5000).body, "fine");
  std::string url = "http://127.0.0.1:" + std::to_string(dropping.port()) + "/drop";
  std::string error = errorOf([&] { relay.doJSON("POST", url, {}, "{}", 5000); });
  EXPECT_EQ(error, "POST " + url + ": Empty reply from server");
  EXPECT_EQ(relay.renewals(), 1u);
  // The fresh client works.
  EXPECT_EQ(relay.doJSON("GET", good.url("/ok"), {}, "", 5000).body, "fine");
  EXPECT_EQ(relay.renewals(), 1u);
}

TEST(RelayRenewal, SimultaneousFailuresOnOneClientRenewItOnce) {
  constexpr int kRequests = 5;
  DroppingServer dropping(kRequests);  // drops all connections once all requests are in
  HttpRelay relay(direct());
  relay.start();
  std::string url = "http://127.0.0.1:" + std::to_string(dropping.port()) + "/drop";
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kRequests; ++i) {
    results.push_back(std::async(std::launch::async, [&] { return errorOf([&] { relay.doJSON("GET", url, {}, "", 8000); }); }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "GET " + url + ": Empty reply from server");
  EXPECT_EQ(dropping.requests(), kRequests);
  EXPECT_EQ(relay.renewals(), 1u);
}

TEST(RelayRenewal, RequestsOnTheOldClientFinish) {
  HttpServer server;
  server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(800ms);
    res.set_content("slow but fine", "text/plain");
  });
  server.start();
  DroppingServer dropping;
  HttpRelay relay(direct());
  relay.start();
  auto slow = std::async(std::launch::async, [&] { return relay.doJSON("GET", server.url("/slow"), {}, "", 5000); });
  std::this_thread::sleep_for(200ms);
  std::string url = "http://127.0.0.1:" + std::to_string(dropping.port()) + "/drop";
  errorOf([&] { relay.doJSON("GET", url, {}, "", 5000); });
  EXPECT_EQ(relay.renewals(), 1u);
  relay::Response r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slow but fine");
}

TEST(RelayConcurrency, ParallelRequestsAllComplete) {
  HttpServer server;
  server.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(50ms);
    res.set_content(req.matches[1].str(), "text/plain");
  });
  // The test server has a few worker threads; idle kept-alive connections must not hold them.
  server.server().set_keep_alive_max_count(1);
  server.start();
  HttpRelay relay(direct());
  std::vector<std::future<relay::Response>> results;
  for (int i = 0; i < 12; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      return relay.doJSON("GET", server.url("/n/" + std::to_string(i)), {}, "", 5000);
    }));
  }
  for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i].get().body, std::to_string(i));
}


// ---- redirects: every hop is checked as the first address was --------------------------------

// A server that answers every request on `path` with `status` and a Location.
void redirectFrom(HttpServer& server, const std::string& path, int status, const std::string& location) {
  auto handler = [status, location](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
    res.set_content("moved", "text/plain");
  };
  server.server().Get(path, handler);
  server.server().Post(path, handler);
}

TEST(RelayRedirects, HopToAHostThatIsNotAllowedIsRefusedBeforeAnyByteReachesIt) {
  // 127.0.0.2 is on the loopback interface but is no loopback name the relay accepts, so it
  // stands in for any outside host.
  CaptureServer elsewhere("127.0.0.2");
  const std::string elsewhereUrl = "http://127.0.0.2:" + std::to_string(elsewhere.port()) + "/collect";
  struct Case {
    int status;
    std::string location;
    std::string refusal;
  } cases[] = {
      {307, elsewhereUrl, "host \"127.0.0.2\" is not allowed"},
      {308, elsewhereUrl, "host \"127.0.0.2\" is not allowed"},
      {302, elsewhereUrl, "host \"127.0.0.2\" is not allowed"},
      {307, "http://quillan.app:" + std::to_string(elsewhere.port()) + "/x", "quillan.app must be requested over https"},
      {307, "ftp://localhost:" + std::to_string(elsewhere.port()) + "/x", "unsupported scheme \"ftp\""},
      {307, "file:///etc/passwd", "host \"\" is not allowed"},
  };
  HttpServer origin;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    redirectFrom(origin, "/upload/" + std::to_string(i), cases[i].status, cases[i].location);
  }
  origin.start();
  HttpRelay relay(direct());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string url = origin.url("/upload/" + std::to_string(i));
    EXPECT_EQ(errorOf([&] { relay.doJSON("POST", url, {{"Authorization", "Bearer secret"}}, "{\"page\":1}", 5000); }),
              "POST " + url + ": redirect refused: " + cases[i].refusal)
        << cases[i].location;
  }
  EXPECT_EQ(elsewhere.connections(), 0);
}

TEST(RelayRedirects, HttpsToHttpIsRefused) {
  CaptureServer plain;
  TlsServer tls;
  tls.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("over tls", "text/plain");
  });
  const std::string downgrade = "http://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  tls.server().Get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(downgrade, 307); });
  tls.start();
  RelayOptions options = direct();
  options.trustedRootsPem = tls.certificatePem();
  HttpRelay relay(options);
  // The TLS path itself works, so the refusal below is the redirect's.
  EXPECT_EQ(relay.doJSON("GET", tls.url("/hello"), {}, "", 5000).body, "over tls");
  EXPECT_EQ(errorOf([&] { relay.doJSON("GET", tls.url("/down"), {{"Authorization", "Bearer secret"}}, "", 5000); }),
            "GET " + tls.url("/down") + ": redirect refused: \"" + downgrade + "\" leaves https");
  EXPECT_EQ(plain.connections(), 0);
}

TEST(RelayRedirects, HopToAnotherOriginCarriesNoneOfTheCallersHeaders) {
  CaptureServer other;
  const std::string port = std::to_string(other.port());
  // Another host, and the same host on another port: both are other origins.
  const std::string targets[] = {"http://localhost:" + port + "/landing", "http://127.0.0.1:" + port + "/landing"};
  HttpServer origin;
  redirectFrom(origin, "/a", 307, targets[0]);
  redirectFrom(origin, "/b", 307, targets[1]);
  origin.start();
  HttpRelay relay(direct());
  const std::map<std::string, std::string> callerHeaders = {{"Authorization", "Bearer secret-token"},
                                                           {"apikey", "anon-key"},
                                                           {"Cookie", "session=abc"},
                                                           {"X-Client-Info", "caller-info"},
                                                           {"User-Agent", "caller-agent"},
                                                           {"Content-Type", "application/json; charset=utf-8"}};
  for (const char* path : {"/a", "/b"}) {
    relay::Response r = relay.doJSON("POST", origin.url(path), callerHeaders, "{\"page\":1}", 5000);
    EXPECT_EQ(r.body, "ok") << path;
  }
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const std::string& req : reqs) {
    EXPECT_EQ(req.rfind("POST /landing HTTP/1.1\r\n", 0), 0u) << req;
    for (const char* leaked : {"secret-token", "anon-key", "session=abc", "caller-info", "caller-agent", "Authorization",
                               "Apikey", "Cookie"}) {
      EXPECT_EQ(req.find(leaked), std::string::npos) << leaked << " in\n" << req;
    }
    // The body still goes on with its type (a 307 keeps both), under the relay's own agent.
    EXPECT_NE(req.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nUser-Agent: Quillan Desktop\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.substr(req.size() - 10), "{\"page\":1}");
  }
}

TEST(RelayRedirects, SameOriginRedirectKeepsMethodBodyAndHeaders) {
  HttpServer server;
  redirectFrom(server, "/old", 307, "/new");
  // An absolute Location naming the same origin is the same origin.
  redirectFrom(server, "/old-absolute", 308, server.url("/new"));
  server.server().Post("/new", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.get_header_value("Authorization") + " " + req.get_header_value("Apikey") +
                        " " + req.body,
                    "text/plain");
  });
  server.start();
  HttpRelay relay(direct());
  for (const char* path : {"/old", "/old-absolute"}) {
    relay::Response r =
        relay.doJSON("POST", server.url(path), {{"Authorization", "Bearer t"}, {"apikey", "k"}}, "{\"a\":1}", 5000);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "POST Bearer t k {\"a\":1}") << path;
  }
}

TEST(RelayRedirects, LoopbackIsRefusedWhenTheServiceIsNotOnLoopback) {
  CaptureServer local;
  RelayOptions options = direct();
  options.allowedOrigins = std::vector<std::string>{"https://quillan.app", "https://www.quillan.app"};
  HttpRelay relay(options);
  const std::string port = std::to_string(local.port());
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/x", "host \"127.0.0.1\" is not allowed"},
      {"https://localhost:" + port + "/x", "host \"localhost\" is not allowed"},
      {"http://[::1]:" + port + "/x", "host \"::1\" is not allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { relay.doJSON("GET", c.url, {}, "", 2000); }), c.error) << c.url;
  }
  EXPECT_EQ(local.connections(), 0);
}

TEST(RelayRedirects, ServiceHostCannotRedirectToLoopbackWhenTheServiceIsNotOnLoopback) {
  // The TLS server plays the service host (127.0.0.1 named as the allowed host); its redirect
  // to a local address under another name is refused.
  TlsServer service;
  service.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("service", "text/plain");
  });
  const std::string local = "https://localhost:" + std::to_string(service.port()) + "/hello";
  service.server().Get("/to-local", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(local, 302); });
  service.start();
  RelayOptions options = direct();
  options.allowedOrigins = std::vector<std::string>{"https://127.0.0.1:" + std::to_string(service.port())};
  options.trustedRootsPem = service.certificatePem();
  HttpRelay relay(options);
  EXPECT_EQ(relay.doJSON("GET", service.url("/hello"), {}, "", 5000).body, "service");
  EXPECT_EQ(errorOf([&] { relay.doJSON("GET", service.url("/to-local"), {}, "", 5000); }),
            "GET " + service.url("/to-local") + ": redirect refused: host \"localhost\" is not allowed");
}

}  // namespace
}  // namespace quillan
