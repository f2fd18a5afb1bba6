#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "services/api/proxy.h"

namespace quillan {
namespace {

TEST(RelayProxy, EnvironmentIsReadInEitherCase) {
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(n);
  }
  ::setenv("http_proxy", "http://lower-http:3128", 1);
  ::setenv("HTTPS_PROXY", "upper-https:3128", 1);
  ::setenv("https_proxy", "http://lower-https:3128", 1);
  ::setenv("no_proxy", ".internal.test", 1);
  relay::ProxySettings p = relay::ProxySettings::fromEnvironment();
  for (const auto& s : saved) {
    if (s.value) ::setenv(s.name.c_str(), s.value->c_str(), 1);
    else ::unsetenv(s.name.c_str());
  }
  EXPECT_EQ(p.httpProxy, "http://lower-http:3128");
  EXPECT_EQ(p.httpsProxy, "upper-https:3128");  // upper case first
  EXPECT_EQ(p.noProxy, ".internal.test");
  EXPECT_EQ(p.proxyFor("https", "quillan.app", ""), "http://upper-https:3128");
}

TEST(RelayProxy, SelectionFollowsSchemeLoopbackAndNoProxy) {
  relay::ProxySettings p{"http://hp:1", "http://sp:2",
                         "skip.test, .suffix.test, 10.0.0.0/8, 192.168.1.7, port.test:8443, *.star.test, [2001:db8::1]"};
  struct Case {
    const char* scheme;
    const char* host;
    const char* port;
    const char* proxy;
  } cases[] = {
      {"https", "quillan.app", "", "http://sp:2"},
      {"http", "quillan.app", "", "http://hp:1"},
      {"http", "localhost", "8080", ""},
      {"https", "127.0.0.1", "", ""},
      {"http", "127.9.9.9", "", ""},
      {"http", "::1", "", ""},
      {"http", "LOCALHOST", "", ""},
      {"https", "skip.test", "", ""},
      {"https", "a.skip.test", "", ""},
      {"https", "noskip.test", "", "http://sp:2"},
      {"https", "suffix.test", "", "http://sp:2"},
      {"https", "x.suffix.test", "", ""},
      {"https", "10.1.2.3", "", ""},
      {"https", "11.1.2.3", "", "http://sp:2"},
      {"https", "192.168.1.7", "", ""},
      {"https", "port.test", "8443", ""},
      {"https", "port.test", "", "http://sp:2"},
      {"https", "a.star.test", "", ""},
      {"https", "2001:db8::1", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(p.proxyFor(c.scheme, c.host, c.port), c.proxy) << c.scheme << " " << c.host;
  EXPECT_EQ((relay::ProxySettings{"http://hp:1", "", "*"}.proxyFor("http", "quillan.app", "")), "");
  EXPECT_EQ((relay::ProxySettings{"", "", ""}.proxyFor("https", "quillan.app", "")), "");
}

}  // namespace
}  // namespace quillan
