/*
 * Checks the relay's URL policy, under which a request target passes only when its scheme, host
 * and port match an allowed origin after case and port normalisation. parseOrigins and parseOrigin
 * turn origin text into Origin values. originsOfBuild derives the allowed set from a build's API,
 * backend and service-host settings. checkTarget compares a URL with a given set, while
 * checkRequestUrl uses the set that allowedOrigins returns. The last test drives an HttpRelay
 * against two local servers to show that refusals hold for direct requests, multipart uploads and
 * redirects, and that the refused server never sees a connection.
 */
#include <gtest/gtest.h>

#include "services/api/relay.h"
#include "services/api/url_policy.h"
#include "settings.h"
#include "shell/method_registry.h"
#include "test_helpers.h"
#include "test_servers.h"

namespace quillan {
namespace {

using testing::errorOf;

// A release-like build (service and backend on their own hosts) and a local one (both on one
// loopback port), as the relay sees them.
const std::vector<relay::Origin> kOrigins =
    relay::parseOrigins({"https://quillan.app", "https://www.quillan.app", "https://backend.example.co",
                         "http://127.0.0.1:8787"});

// Each case pairs a URL with the exact text checkTarget must throw. Some spellings must still
// pass: upper case, an explicit :443 or :0443, or userinfo before the real host. Near misses must
// each fail with their own reason. The wording depends on what matched: a host known only over
// https gets the https message even for ftp, while ftp or ws on the loopback host, whose origin is
// http, is an unsupported scheme.
TEST(RelayUrlCheck, ExactlyTheAllowedOriginsPass) {
  struct Case {
    const char* url;
    const char* error;  // empty: allowed
  } cases[] = {
      {"https://quillan.app/api/v1/version", ""},
      {"https://www.quillan.app/x", ""},
      {"HTTPS://QUILLAN.APP/x", ""},
      {"https://quillan.app:443/x", ""},
      {"https://quillan.app:0443/x", ""},
      {"https://evil.test@quillan.app/x", ""},
      {"https://backend.example.co/auth/v1/token?grant_type=pkce", ""},
      {"http://127.0.0.1:8787/api/v1/version", ""},
      {"HTTP://127.0.0.1:08787/x", ""},
      // The service host on another port, or over http, is not the service.
      {"https://quillan.app:8443/x", "origin \"https://quillan.app:8443\" is not allowed"},
      {"http://quillan.app/x", "quillan.app must be requested over https"},
      {"http://WWW.QUILLAN.APP/x", "www.quillan.app must be requested over https"},
      {"ftp://quillan.app/x", "quillan.app must be requested over https"},
      // Whatever else listens on this machine: other ports, schemes and names of loopback.
      {"http://127.0.0.1:2375/containers/json", "origin \"http://127.0.0.1:2375\" is not allowed"},
      {"http://127.0.0.1:8788/x", "origin \"http://127.0.0.1:8788\" is not allowed"},
      {"http://127.0.0.1/x", "origin \"http://127.0.0.1:80\" is not allowed"},
      {"https://127.0.0.1:8787/x", "origin \"https://127.0.0.1:8787\" is not allowed"},
      {"ftp://127.0.0.1:8787/x", "unsupported scheme \"ftp\""},
      {"ws://127.0.0.1:8787/x", "unsupported scheme \"ws\""},
      {"http://localhost:8787/x", "host \"localhost\" is not allowed"},
      {"http://[::1]:8787/x", "host \"::1\" is not allowed"},
      {"http://127.0.0.2:8787/x", "host \"127.0.0.2\" is not allowed"},
      {"http://example.com/x", "host \"example.com\" is not allowed"},
      {"https://quillan.app.evil.test/x", "host \"quillan.app.evil.test\" is not allowed"},
      {"https://quillan.app@evil.test/x", "host \"evil.test\" is not allowed"},
      {"/api/v1/version", "host \"\" is not allowed"},
      {"", "host \"\" is not allowed"},
      {"mailto:someone@quillan.app", "host \"\" is not allowed"},
      {"http:///x", "host \"\" is not allowed"},
      {"http://127.0.0.1:abc/x", "invalid request URL: parse \"http://127.0.0.1:abc/x\": invalid port \":abc\" after host"},
      {"http://127.0.0.1\\@evil.test/", "invalid request URL: parse \"http://127.0.0.1\\\\@evil.test/\": net/url: invalid userinfo"},
      {"http://local host/x", "invalid request URL: parse \"http://local host/x\": invalid character \" \" in host name"},
      {"http://127.0.0.1/a\nb", "invalid request URL: parse \"http://127.0.0.1/a\\nb\": invalid control character in URL"},
      {"://x", "invalid request URL: parse \"://x\": missing protocol scheme"},
      {"http://[::1/x", "invalid request URL: parse \"http://[::1/x\": missing ']' in host"},
  };
  // errorOf runs the lambda and yields the thrown message, or "(no error)" when nothing is thrown,
  // which the comparison below relies on.
  for (const auto& c : cases) {
    std::string error = errorOf([&] { relay::checkTarget(c.url, kOrigins); });
    // An empty expected error means the URL must pass, so it is mapped to errorOf's "(no error)".
    // The URL is streamed as context so that a failing case names itself.
    EXPECT_EQ(error, *c.error ? c.error : "(no error)") << c.url;
  }
}

// The service host, in any letter case, adds its bare and www forms over https on port 443.
// Duplicates collapse and keep their first position. In the first case the API and the backend are
// one origin and appear once. In the second, the API origin is already the bare service host, so
// the service host adds only its www form.
TEST(RelayUrlCheck, BuildsAllowTheirServiceAndBackendOrigins) {
  struct Case {
    const char* api;
    const char* backend;
    const char* serviceHost;
    // Expected in originText form, which here always carries an explicit port, 443 for https and
    // 80 for http when none was written.
    std::vector<std::string> origins;
  } cases[] = {
      {"http://127.0.0.1:8787/api/v1", "http://127.0.0.1:8787", "quillan.app",
       {"http://127.0.0.1:8787", "https://quillan.app:443", "https://www.quillan.app:443"}},
      {"https://quillan.app/api/v1", "https://abcd.supabase.co", "www.quillan.app",
       {"https://quillan.app:443", "https://abcd.supabase.co:443", "https://www.quillan.app:443"}},
      {"https://api.quillan.app:8443/v1", "http://[::1]:54321/", "QUILLAN.APP",
       {"https://api.quillan.app:8443", "http://[::1]:54321", "https://quillan.app:443", "https://www.quillan.app:443"}},
      // Settings that are no web address make nothing reachable, nor does a wildcard port.
      {"not an address", "ftp://files.example", "", {}},
      {"http://127.0.0.1:*/api", "", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The origins are compared as text, so the normalisation and the ordering are checked
    // together.
    for (const auto& o : relay::originsOfBuild(c.api, c.backend, c.serviceHost)) got.push_back(relay::originText(o));
    EXPECT_EQ(got, c.origins) << c.api;
  }
}

// Uses the build's real settings. The port one above each origin's must be refused unless it is
// itself the other setting's allowed origin.
TEST(RelayUrlCheck, ThisBuildReachesItsServiceAndBackendButNoOtherPort) {
  const relay::Origin api = relay::parseOrigin(settings::kApiBaseUrl);
  const relay::Origin backend = relay::parseOrigin(settings::kBackendUrl);
  EXPECT_EQ(errorOf([] { relay::checkRequestUrl(std::string(settings::kApiBaseUrl) + "/desktop/version"); }), "(no error)");
  EXPECT_EQ(errorOf([] { relay::checkRequestUrl(std::string(settings::kBackendUrl) + "/auth/v1/token"); }), "(no error)");
  for (const relay::Origin& o : {api, backend}) {
    relay::Origin other = o;
    // The parsed port is numeric text with the scheme's default filled in; for example, 8787
    // becomes 8788.
    other.port = std::to_string(std::stoi(o.port) + 1);
    // In a build where the API and the backend sit on adjacent ports, the neighbour is
    // legitimately allowed, so that origin is not probed.
    if (std::find(relay::allowedOrigins().begin(), relay::allowedOrigins().end(), other) != relay::allowedOrigins().end()) {
      continue;  // the neighbouring port is the other setting's
    }
    const std::string text = relay::originText(other);
    // The expected message quotes originText of the neighbour, so the refusal must name the
    // normalised origin, not the URL.
    EXPECT_EQ(errorOf([&] { relay::checkRequestUrl(text + "/x"); }), "origin \"" + text + "\" is not allowed");
  }
}

// parseOrigin lower-cases scheme and host, strips the brackets from an IPv6 host and drops the
// path and query. It strips leading zeros from the port and fills in the scheme's default port
// when none is given. A "*" port is kept as an empty port, which originText prints back as "*".
TEST(RelayUrlCheck, OriginsAreReadStrictly) {
  EXPECT_EQ(relay::parseOrigin("HTTP://LocalHost:*"), (relay::Origin{"http", "localhost", ""}));
  EXPECT_EQ(relay::parseOrigin("https://[::1]:0443/path?q"), (relay::Origin{"https", "::1", "443"}));
  EXPECT_EQ(relay::parseOrigin("http://127.0.0.1"), (relay::Origin{"http", "127.0.0.1", "80"}));
  EXPECT_EQ(relay::originText(relay::parseOrigin("https://[::1]:*")), "https://[::1]:*");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"ftp://files.example", "invalid origin \"ftp://files.example\": the scheme must be http or https"},
      {"https://user@quillan.app", "invalid origin \"https://user@quillan.app\": user information is not part of an origin"},
      {"quillan.app", "invalid origin \"quillan.app\": the scheme must be http or https"},
      {"http://", "invalid origin \"http://\": no host"},
      {"http://127.0.0.1:x", "invalid origin \"http://127.0.0.1:x\": parse \"http://127.0.0.1:x\": invalid port \":x\" after host"},
  };
  // Every refusal prefixes the quoted input with "invalid origin"; URL parse failures also carry
  // the parser's own message.
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { relay::parseOrigin(c.text); }), c.error) << c.text;
}

TEST(RelayUrlCheck, OriginsCompareSchemeHostAndPort) {
  // The "*" entries admit any port on their host, so checkTarget accepts every URL in the table
  // below and sameOrigin can be applied to its results.
  const auto any = relay::parseOrigins({"https://quillan.app", "https://www.quillan.app", "http://127.0.0.1:*",
                                        "https://127.0.0.1:*", "http://localhost:*"});
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://quillan.app/a", "https://QUILLAN.app:443/b?x", true},
      {"http://127.0.0.1/a", "http://127.0.0.1:80/b", true},
      {"https://quillan.app/a", "https://www.quillan.app/a", false},
      {"https://127.0.0.1:8443/a", "http://127.0.0.1:8443/a", false},
      {"http://127.0.0.1:1/a", "http://127.0.0.1:2/a", false},
      {"http://localhost:1/a", "http://127.0.0.1:1/a", false},
  };
  // Equal only when scheme, host and port all match after normalisation: the www form is another
  // host, and http and https on one port differ.
  for (const auto& c : cases) {
    EXPECT_EQ(relay::sameOrigin(relay::checkTarget(c.a, any), relay::checkTarget(c.b, any)), c.same) << c.a << " " << c.b;
  }
}

// Through the relay itself: with the service on one loopback port, another local server (a
// container engine's API, a database's admin port) is out of reach, also by redirect.
TEST(RelayUrlCheck, AnotherLocalPortIsRefusedDirectlyAndByRedirect) {
  // The capture server is the other local service that must stay out of reach. The final check
  // expects it to have seen no connection at all, so every refusal, including the redirect, has to
  // happen before a socket is opened.
  testing::CaptureServer other;
  const std::string otherUrl = "http://127.0.0.1:" + std::to_string(other.port()) + "/containers/json";
  testing::HttpServer service;
  service.server().Get("/api/v1/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"version\":\"1\"}", "application/json");
  });
  // A 307 redirect keeps the method and body and points at the other server, so the relay must
  // check a redirect's target too.
  service.server().Post("/api/v1/upload", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", otherUrl);
  });
  // A relative redirect to the same origin, which the relay is expected to follow.
  service.server().Get("/api/v1/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/api/v1/version", 302);
  });
  service.start();

  relay::RelayOptions options;
  options.proxy = relay::ProxySettings{};
  // Only the service's own loopback port is allowed, so the other server differs from it by port
  // alone.
  options.allowedOrigins = std::vector<std::string>{"http://127.0.0.1:" + std::to_string(service.port())};
  relay::HttpRelay relay(options);

  EXPECT_EQ(relay.doJSON("GET", service.url("/api/v1/version"), {}, "", 5000).body, "{\"version\":\"1\"}");
  // A redirect within the service's origin is followed.
  EXPECT_EQ(relay.doJSON("GET", service.url("/api/v1/moved"), {}, "", 5000).body, "{\"version\":\"1\"}");
  const std::string otherOrigin = "http://127.0.0.1:" + std::to_string(other.port());
  // doJSON and doMultipart both refuse before connecting and name the normalised origin.
  EXPECT_EQ(errorOf([&] { relay.doJSON("GET", otherUrl, {}, "", 5000); }),
            "origin \"" + otherOrigin + "\" is not allowed");
  EXPECT_EQ(errorOf([&] { relay.doMultipart(otherUrl, {}, {}, {}, 5000); }), "origin \"" + otherOrigin + "\" is not allowed");
  // The request carries an Authorization header. The error is prefixed with the method and the
  // first URL, which shows that the refusal came at the redirect step.
  EXPECT_EQ(errorOf([&] { relay.doJSON("POST", service.url("/api/v1/upload"), {{"Authorization", "Bearer t"}}, "{}", 5000); }),
            "POST " + service.url("/api/v1/upload") + ": redirect refused: origin \"" + otherOrigin + "\" is not allowed");
  // Same port, but the host is spelled localhost: it is refused by name, because hosts are
  // compared as text and not resolved.
  EXPECT_EQ(errorOf([&] { relay.doJSON("GET", "http://localhost:" + std::to_string(service.port()) + "/api/v1/version", {}, "", 5000); }),
            "host \"localhost\" is not allowed");
  // Zero connections confirms that none of the refused calls reached the other server.
  EXPECT_EQ(other.connections(), 0);
}

}  // namespace
}  // namespace quillan
