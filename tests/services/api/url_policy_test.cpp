#include <gtest/gtest.h>

#include "services/api/url_policy.h"
#include "test_helpers.h"

namespace quillan {
namespace {

using testing::errorOf;

TEST(RelayUrlCheck, AllowsServiceOverHttpsAndLoopbackOverHttp) {
  struct Case {
    const char* url;
    const char* error;  // empty: allowed
  } cases[] = {
      {"https://quillan.app/api/v1/version", ""},
      {"https://www.quillan.app/x", ""},
      {"HTTPS://QUILLAN.APP/x", ""},
      {"https://quillan.app:8443/x", ""},
      {"http://quillan.app/x", "quillan.app must be requested over https"},
      {"http://WWW.QUILLAN.APP/x", "www.quillan.app must be requested over https"},
      {"ftp://quillan.app/x", "quillan.app must be requested over https"},
      {"http://localhost:1234/x", ""},
      {"http://localhost/x", ""},
      {"https://127.0.0.1:9/x", ""},
      {"http://[::1]:8080/x", ""},
      {"HTTP://LOCALHOST:1/x", ""},
      {"ftp://localhost/x", "unsupported scheme \"ftp\""},
      {"ws://127.0.0.1/x", "unsupported scheme \"ws\""},
      {"http://example.com/x", "host \"example.com\" is not allowed"},
      {"https://quillan.app.evil.test/x", "host \"quillan.app.evil.test\" is not allowed"},
      {"http://localhost.evil.test/x", "host \"localhost.evil.test\" is not allowed"},
      {"http://127.0.0.2/x", "host \"127.0.0.2\" is not allowed"},
      {"https://evil.test@quillan.app/x", ""},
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
  for (const auto& c : cases) {
    std::string error = errorOf([&] { relay::checkRequestUrl(c.url); });
    EXPECT_EQ(error, *c.error ? c.error : "(no error)") << c.url;
  }
}

TEST(RelayUrlCheck, LoopbackOnlyWhenAllowed) {
  struct Case {
    const char* url;
    bool allowLoopback;
    const char* error;  // empty: allowed
  } cases[] = {
      {"http://127.0.0.1:8787/x", true, ""},
      {"http://127.0.0.1:8787/x", false, "host \"127.0.0.1\" is not allowed"},
      {"https://LOCALHOST/x", false, "host \"localhost\" is not allowed"},
      {"http://[::1]/x", false, "host \"::1\" is not allowed"},
      {"ftp://localhost/x", false, "host \"localhost\" is not allowed"},
      {"https://quillan.app/x", false, ""},
      {"http://quillan.app/x", false, "quillan.app must be requested over https"},
  };
  for (const auto& c : cases) {
    std::string error = errorOf([&] { relay::checkTarget(c.url, nullptr, c.allowLoopback); });
    EXPECT_EQ(error, *c.error ? c.error : "(no error)") << c.url << " " << c.allowLoopback;
  }
}

TEST(RelayUrlCheck, OriginsCompareSchemeHostAndPort) {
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
  for (const auto& c : cases) {
    EXPECT_EQ(relay::sameOrigin(relay::checkTarget(c.a, nullptr, true), relay::checkTarget(c.b, nullptr, true)), c.same)
        << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace quillan
