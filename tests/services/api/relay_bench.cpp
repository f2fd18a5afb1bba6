// Times a page-sized multipart upload (3.5 MiB JPEG-sized file) through the relay and through
// curl's command line sending the same body to the same local server, and prints the medians.
//
//   relay_bench [runs]      (default 15 runs after 3 warm-up runs each)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/api/relay.h"
#include "common/base64.h"
#include "common/uuid.h"
#include "platform/platform.h"
#include "test_servers.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs curl and returns its own transfer time (seconds, from --write-out), or -1.
double runCurl(const std::string& bodyFile, const std::string& contentType, const std::string& url) {
  std::string cmd = "curl -s -o /dev/null -w '%{time_total}' -H 'Expect:' -H 'Authorization: Bearer bench' -H 'Content-Type: " + contentType +
                    "' --data-binary @" + bodyFile + " " + url;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {0};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  int status = ::pclose(p);
  if (status != 0 || n == 0) return -1;
  return std::atof(buf);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  constexpr std::size_t kFileSize = 3670016;  // 3.5 MiB

  quillan::testing::HttpServer server;
  std::size_t received = 0;
  server.server().Post("/api/v1/desktop/pdf/page", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.get_file_value("image").content.size();
    res.set_content("{\"ok\":true}", "application/json");
  });
  server.start();
  const std::string url = server.url("/api/v1/desktop/pdf/page");

  std::string file(kFileSize, '\0');
  quillan::platform::randomBytes(file.data(), file.size());
  const std::string fileBase64 = quillan::base64Encode(file);
  const std::map<std::string, std::string> fields{{"pdfId", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"}, {"pageIndex", "0"}};
  const std::vector<quillan::relay::FilePart> files{{"image", "page-1.jpg", fileBase64}};
  const std::map<std::string, std::string> headers{{"Authorization", "Bearer bench"}};

  quillan::relay::RelayOptions options;
  options.proxy = quillan::relay::ProxySettings{};
  options.allowedOrigins = std::vector<std::string>{"http://127.0.0.1:" + std::to_string(server.port())};
  quillan::relay::HttpRelay relay(options);
  relay.start();

  // The same body for curl, written once.
  quillan::relay::MultipartBody mb = quillan::relay::buildMultipart({fields.begin(), fields.end()}, files);
  std::string bodyFile = (std::filesystem::temp_directory_path() / ("relay-bench-" + quillan::randomHex(6))).string();
  std::ofstream(bodyFile, std::ios::binary) << mb.body;

  std::vector<double> relayMs, buildMs, curlWallMs, curlOwnMs;
  for (int i = 0; i < runs + 3; ++i) {
    auto t0 = Clock::now();
    quillan::relay::MultipartBody built = quillan::relay::buildMultipart({fields.begin(), fields.end()}, files);
    auto t1 = Clock::now();
    quillan::relay::Response r = relay.doMultipart(url, headers, fields, files, 60000);
    auto t2 = Clock::now();
    if (r.status != 200 || received != kFileSize) {
      std::fprintf(stderr, "relay upload failed: status %ld, %zu bytes received\n", r.status, received);
      return 1;
    }
    auto c0 = Clock::now();
    double own = runCurl(bodyFile, mb.contentType(), url);
    auto c1 = Clock::now();
    if (own < 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    if (i < 3) continue;  // warm-up
    buildMs.push_back(ms(t1 - t0));
    relayMs.push_back(ms(t2 - t1));
    curlWallMs.push_back(ms(c1 - c0));
    curlOwnMs.push_back(own * 1000);
  }
  std::filesystem::remove(bodyFile);

  double relayMedian = median(relayMs), wall = median(curlWallMs), own = median(curlOwnMs);
  std::printf("multipart upload of %zu bytes (body %zu bytes) to a local server, median of %d runs\n", kFileSize,
              mb.body.size(), runs);
  std::printf("  relay (decode + build + send + answer):  %8.2f ms\n", relayMedian);
  std::printf("    of which Base64 decode + body build:    %8.2f ms\n", median(buildMs));
  std::printf("  curl command line, wall clock:           %8.2f ms\n", wall);
  std::printf("  curl command line, its own transfer time: %7.2f ms\n", own);
  std::printf("  ratio relay / curl wall clock:           %8.2f\n", relayMedian / wall);
  std::printf("  ratio relay / curl transfer time:        %8.2f\n", relayMedian / own);
  return 0;
}
