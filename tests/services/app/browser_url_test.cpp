/*
 * Checks checkBrowserUrl, the gate an address passes before it is opened outside the program. Only
 * http, https and mailto addresses pass. A mailto may go solely to the support address given as
 * the second argument and carry at most one subject and one body. The last test calls it with one
 * argument, so the build's support address is used.
 */
#include <gtest/gtest.h>

#include "services/app/browser_url.h"
#include "settings.h"
#include "test_helpers.h"

namespace quillan {
namespace {

using testing::errorOf;

TEST(BrowserAddress, OnlyWebAndMailAddressesPass) {
  for (const char* ok : {"https://quillan.app/pricing", "http://127.0.0.1:8787/app/profile", "HTTPS://EXAMPLE.COM",
                         "mailto:support@quillan.app", "mailto:support@quillan.app?subject=Hello World",
                         "https://user@host/x", "http://[::1]:80/"}) {
    EXPECT_NO_THROW(desktop::checkBrowserUrl(ok, "support@quillan.app")) << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "C:\\Windows\\System32\\calc.exe", "/usr/bin/xterm",
                          "javascript:alert(1)", "http:example.com", "http://", "https:///path", "ms-settings:display",
                          "", "smb://host/share", "http://a\nb", "notes.txt", "\\\\server\\share\\run.exe",
                          "shell:startup", "vbscript:x", "http://:80/"}) {
    std::string error = errorOf([&] { desktop::checkBrowserUrl(bad, "support@quillan.app"); });
    // Only the shared phrase is checked, so the full message may also quote the address.
    EXPECT_NE(error.find("only http, https and mailto addresses can be opened"), std::string::npos) << bad;
  }
}

// A page that has been tampered with must not be able to mail anything of the user's anywhere:
// the only mail it may start goes to support, with its own subject and body.
TEST(BrowserAddress, MailGoesOnlyToTheSupportAddress) {
  // The accepted list shows that the recipient is compared without regard to case and after
  // percent-decoding, that a trailing "?" is allowed, and that query keys such as SUBJECT match in
  // any case.
  const char* support = "support@quillan.app";
  for (const char* ok : {
           "mailto:support@quillan.app",
           "MAILTO:Support@Quillan.App",
           "mailto:support%40quillan.app",
           "mailto:support@quillan.app?",
           "mailto:support@quillan.app?subject=Quillan%20Desktop%200.5.0",
           "mailto:support@quillan.app?subject=Hi&body=Line%20one%0D%0ALine%20two",
           "mailto:support@quillan.app?body=a%26cc%3Devil%40x.test&SUBJECT=x",  // "&cc=" inside the body is text
       }) {
    EXPECT_EQ(errorOf([&] { desktop::checkBrowserUrl(ok, support); }), "(no error)") << ok;
  }
  // The refused list covers extra recipients, plain or percent-encoded commas, to, cc and bcc keys
  // even when encoded, attachment keys, repeated subjects or bodies, and line breaks in a value.
  // It also covers ";" and "?" used as separators, a key without a value, a trailing "&", invalid
  // escapes and a fragment.
  for (const char* bad : {
           "mailto:someone@evil.test",
           "mailto:support@quillan.app.evil.test",
           "mailto:support@quillan.app,someone@evil.test",
           "mailto:support@quillan.app%2Csomeone@evil.test",
           "mailto:someone@evil.test,support@quillan.app",
           "mailto:",
           "mailto:?to=support@quillan.app",
           "mailto:support@quillan.app?to=someone@evil.test",
           "mailto:support@quillan.app?cc=someone@evil.test",
           "mailto:support@quillan.app?CC=someone@evil.test",
           "mailto:support@quillan.app?subject=x&bcc=someone@evil.test",
           "mailto:support@quillan.app?attach=/home/user/.ssh/id_rsa",
           "mailto:support@quillan.app?attachment=C:/Users/u/Documents/tax.pdf",
           "mailto:support@quillan.app?%63c=someone@evil.test",
           "mailto:support@quillan.app?in-reply-to=x",
           "mailto:support@quillan.app?subject=a&subject=b",
           "mailto:support@quillan.app?body=a&body=b",
           "mailto:support@quillan.app?subject=Hi%0ABcc:%20someone@evil.test",
           "mailto:support@quillan.app?subject=x;cc=someone@evil.test",
           "mailto:support@quillan.app?subject=x?cc=someone@evil.test",
           "mailto:support@quillan.app?subject",
           "mailto:support@quillan.app?subject=x&",
           "mailto:support@quillan.app?subject=%zz",
           "mailto:support@quillan.app#x",
           "mailto:%zz",
       }) {
    // Every mail refusal uses one message that quotes the input unchanged.
    EXPECT_EQ(errorOf([&] { desktop::checkBrowserUrl(bad, support); }),
              "refusing to open \"" + std::string(bad) + "\": only a message to support@quillan.app, with a subject and a body, can be written")
        << bad;
  }
}

TEST(BrowserAddress, TheBuildsSupportAddressIsTheOneAllowed) {
  const std::string support = settings::kSupportEmail;
  // With no second argument, the allowed recipient is expected to be settings::kSupportEmail.
  EXPECT_EQ(errorOf([&] { desktop::checkBrowserUrl("mailto:" + support + "?subject=Help"); }), "(no error)");
  // An "x" before the address makes a different recipient, which is refused.
  EXPECT_NE(errorOf([&] { desktop::checkBrowserUrl("mailto:x" + support); }), "(no error)");
}

}  // namespace
}  // namespace quillan
