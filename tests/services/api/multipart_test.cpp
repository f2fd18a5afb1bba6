#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <vector>

#include "common/base64.h"
#include "services/api/api_service.h"
#include "services/api/multipart.h"
#include "services/image/byte_store.h"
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

TEST(RelayMultipart, AHandleSendsTheHostsBytesInPlaceOfBase64) {
  ByteStore store;
  const std::string webp("RIFF\x04\x00\x00\x00WEBP\x00\xff", 14);
  const std::string handle = store.put(webp);
  const Json args = Json::parse(R"(["u", {}, {}, [)"
                                R"({"fieldName": "image", "fileName": "scan.png", "dataBase64": "", "handle": ")" +
                                handle + R"("},)"
                                R"({"fieldName": "note", "fileName": "a.txt", "dataBase64": "aGk=", "handle": ""},)"
                                R"({"fieldName": "old", "fileName": "b.txt", "dataBase64": "aGk="}], 1000])");
  std::vector<relay::FilePart> parts = filePartsFromArgs(args, 3, store);
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_NE(parts[0].bytes, nullptr);
  EXPECT_EQ(parts[1].bytes, nullptr);
  // Released while the request is under way: the part still holds the bytes it took.
  store.release(handle);
  const relay::MultipartBody mb = relay::buildMultipart({}, parts);
  const std::string b = mb.boundary;
  EXPECT_EQ(mb.body, "--" + b + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"scan.png\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\n" + webp + "\r\n--" + b +
                         "\r\nContent-Disposition: form-data; name=\"note\"; filename=\"a.txt\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\nhi\r\n--" + b +
                         "\r\nContent-Disposition: form-data; name=\"old\"; filename=\"b.txt\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\nhi\r\n--" + b + "--\r\n");
}

TEST(RelayMultipart, AnUnknownOrReleasedHandleFailsBeforeAnythingIsSent) {
  ByteStore store;
  const std::string released = store.put("bytes");
  store.release(released);
  for (const std::string& handle : {released, std::string("h-0123456789abcdef0123456789abcdef"), std::string("x")}) {
    const Json args = Json::array({"u", Json::object(), Json::object(),
                                   Json::array({Json{{"fieldName", "image"}, {"fileName", "a.jpg"},
                                                     {"dataBase64", "aGk="}, {"handle", handle}}}),
                                   1000});
    try {
      filePartsFromArgs(args, 3, store);
      ADD_FAILURE() << "no error for " << handle;
    } catch (const NativeError& e) {
      EXPECT_STREQ(e.what(), "file \"image\": unknown handle (its bytes were released or never held)");
    }
  }
  const Json badType = Json::parse(R"(["u", {}, {}, [{"fieldName": "image", "fileName": "a", "handle": 7}], 1])");
  EXPECT_THROW(filePartsFromArgs(badType, 3, store), NativeError);
}

TEST(RelayMultipart, EveryAttemptWithTheSameHandleSendsTheSameBytes) {
  HttpServer server;
  std::mutex m;
  std::vector<std::string> received;
  server.server().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(m);
    received.push_back(req.files.count("image") ? req.files.find("image")->second.content : "(none)");
    res.set_content("{}", "application/json");
  });
  server.start();
  APIService api(direct());
  api.start();
  MethodRegistry registry;
  registerAPIService(registry, api);
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  const std::string handle = sharedByteStore().put(bytes);
  const Json args = Json::array({server.url("/upload"), Json::object(), Json::object(),
                                 Json::array({Json{{"fieldName", "image"}, {"fileName", "IMG_0042.jpg"},
                                                   {"dataBase64", ""}, {"handle", handle}}}),
                                 5000});
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(registry.invoke(fnv1a32("main.APIService.DoMultipart"), args.dump())["status"], 200);
  }
  sharedByteStore().release(handle);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], bytes);
  EXPECT_EQ(received[1], bytes);
}

}  // namespace
}  // namespace quillan
