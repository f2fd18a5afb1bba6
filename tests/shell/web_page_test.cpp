// Where the web view may go: only the embedded page, and blank sub-frames.
#include <gtest/gtest.h>

#include <QUrl>

#include "shell/web_page.h"

namespace quillan {
namespace {

// Each case gives the expected answer for a top-level navigation and for a sub-frame. The two
// columns differ only for about:blank and about:srcdoc, which only a sub-frame may load. The host
// is expected to match whatever its letter case (APP passes). A port, user info, another host or
// any other scheme is refused in both.
TEST(WebPageNavigation, OnlyTheEmbeddedPageAndBlankSubFrames) {
  struct Case {
    const char* url;
    bool mainFrame;
    bool subFrame;
  } cases[] = {
      {"quillan://app/", true, true},
      {"quillan://app/index.html#/pdf-ocr", true, true},
      {"quillan://APP/assets/x.js", true, true},
      {"quillan://other/", false, false},
      {"quillan://app:8080/", false, false},
      {"quillan://user@app/", false, false},
      {"http://127.0.0.1:8787/", false, false},
      {"https://quillan.app/", false, false},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"about:version", false, false},
      {"data:text/html,<script>alert(1)</script>", false, false},
      {"blob:quillan://app/0d4c1a3e-7d1e-4b1e-9a55-6a1f0a1b2c3d", false, false},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"chrome://settings", false, false},
  };
  for (const auto& c : cases) {
    // The second argument tells allowNavigation whether the navigation is for the top frame, so
    // each address is checked once each way.
    EXPECT_EQ(allowNavigation(QUrl(c.url), true), c.mainFrame) << c.url << " (top frame)";
    EXPECT_EQ(allowNavigation(QUrl(c.url), false), c.subFrame) << c.url << " (sub-frame)";
  }
}

}  // namespace
}  // namespace quillan
