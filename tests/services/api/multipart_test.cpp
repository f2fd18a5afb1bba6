#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "common/base64.h"
#include "services/api/multipart.h"
#include "services/api/relay.h"
#include "test_servers.h"

namespace quillan {
namespace {

using relay::HttpRelay;
using relay::RelayOptions;
using testing::HttpServer;

// The relay under test never reads the machine's proxy settings, and reaches the local test
// servers on whatever port they took.
RelayOptions direct() {
  RelayOptions o;
  o.proxy = relay::ProxySettings{};
  o.allowedOrigins = std::vector<std::string>{"http://127.0.0.1:*"};
  return o;
}

TEST(RelayMultipart, BuildsAValidFormFromBase64Files) {
  HttpServer server;
  std::promise<std::string> seen;
  server.server().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::string out = req.get_header_value("Content-Type") + "|";
    for (const auto& [name, f] : req.files) {
      out += name + "=" + f.filename + ":" + f.content_type + ":" + f.content + ";";
    }
    seen.set_value(out);
    res.set_content("{\"ok\":true}", "application/json");
  });
  server.start();
  HttpRelay relay(direct());
  std::string binary("\x00\x01\xff\xfe\r\n--x", 9);
  relay::Response r = relay.doMultipart(
      server.url("/upload"), {{"authorization", "Bearer k"}}, {{"pdfId", "123"}, {"pageIndex", "4"}},
      {{"image", "page \"4\".jpg", base64Encode(binary)}, {"extra", "b.bin", base64Encode(std::string("zz"))}}, 5000);
  EXPECT_EQ(r.status, 200);
  std::string got = seen.get_future().get();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got, m, std::regex("^multipart/form-data; boundary=([0-9a-f]{60})\\|")));
  EXPECT_NE(got.find("pdfId=::123;"), std::string::npos) << got;
  EXPECT_NE(got.find("pageIndex=::4;"), std::string::npos) << got;
  EXPECT_NE(got.find("extra=b.bin:application/octet-stream:zz;"), std::string::npos) << got;
  EXPECT_NE(got.find("image="), std::string::npos);
  EXPECT_NE(got.find(":application/octet-stream:" + binary + ";"), std::string::npos) << got;
}

TEST(RelayMultipart, RawBodyLayoutAndEscapedNames) {
  relay::MultipartBody mb = relay::buildMultipart({{"a\"b", "v"}}, {{"f\\", "x\"y\r\n.jpg", "aGk="}});
  ASSERT_EQ(mb.boundary.size(), 60u);
  std::string b = mb.boundary;
  EXPECT_EQ(mb.body, "--" + b + "\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\nv\r\n--" + b +
                         "\r\nContent-Disposition: form-data; name=\"f\\\\\"; filename=\"x\\\"y%0D%0A.jpg\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\nhi\r\n--" + b + "--\r\n");
  EXPECT_EQ(mb.contentType(), "multipart/form-data; boundary=" + b);
  EXPECT_NE(relay::buildMultipart({}, {}).boundary, b);
}

}  // namespace
}  // namespace quillan
