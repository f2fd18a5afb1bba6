#include <gtest/gtest.h>

#include "services/app/browser_url.h"
#include "test_helpers.h"

namespace quillan {
namespace {

using testing::errorOf;

TEST(BrowserAddress, OnlyWebAndMailAddressesPass) {
  for (const char* ok : {"https://quillan.app/pricing", "http://127.0.0.1:8787/app/profile", "HTTPS://EXAMPLE.COM",
                         "mailto:support@quillan.app", "mailto:support@quillan.app?subject=Hello World",
                         "https://user@host/x", "http://[::1]:80/"}) {
    EXPECT_NO_THROW(desktop::checkBrowserUrl(ok)) << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "C:\\Windows\\System32\\calc.exe", "/usr/bin/xterm",
                          "javascript:alert(1)", "http:example.com", "http://", "https:///path", "ms-settings:display",
                          "", "smb://host/share", "http://a\nb", "notes.txt", "\\\\server\\share\\run.exe",
                          "shell:startup", "vbscript:x", "http://:80/"}) {
    std::string error = errorOf([&] { desktop::checkBrowserUrl(bad); });
    EXPECT_NE(error.find("only http, https and mailto addresses can be opened"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace quillan
