// Small real servers for the service tests: an HTTP server (cpp-httplib) on a free loopback
// port, a raw server that records request bytes, one that drops connections, and a tiny proxy.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillan::testing {

// cpp-httplib on 127.0.0.1 with a free port, serving on a background thread.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  httplib::Server& server() { return server_; }
  // Starts serving once the routes are in place.
  void start();
  int port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A TCP listener on 127.0.0.1 (or another IPv4 address, such as 127.0.0.2, which is loopback
// yet not a loopback name the relay accepts) with a free port, each connection handled on its
// own thread by `handle(fd)` (the connection is closed afterwards).
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> handle, const std::string& address = "127.0.0.1");
  ~RawServer();
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::function<void(int)> handle_;
  std::thread acceptThread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Reads one request head (up to the blank line) and, if it has Content-Length, its body.
std::string readRequest(int fd);
void writeAll(int fd, const std::string& data);

// Records every request verbatim and answers 200 "ok".
class CaptureServer {
 public:
  explicit CaptureServer(const std::string& address = "127.0.0.1");
  int port() const { return server_.port(); }
  std::vector<std::string> requests();
  int connections() const { return server_.connections(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
  RawServer server_;
};

// Reads each request, then closes the connection without an answer. With `holdUntil` > 0 the
// connections are only closed once that many requests have arrived.
class DroppingServer {
 public:
  explicit DroppingServer(int holdUntil = 0);
  ~DroppingServer();
  int port() const { return server_->port(); }
  int requests() const { return requests_; }

 private:
  int holdUntil_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<int> requests_{0};
  bool release_ = false;
  std::unique_ptr<RawServer> server_;
};

// A proxy that records the first line of each request and refuses it with 403.
class RecordingProxy {
 public:
  RecordingProxy();
  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<std::string> firstLines();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  RawServer server_;
};

// cpp-httplib over TLS on 127.0.0.1 with a free port, with a certificate made for the run
// (valid for 127.0.0.1 and localhost); trust certificatePem() to reach it.
class TlsServer {
 public:
  TlsServer();
  ~TlsServer();
  httplib::SSLServer& server() { return *server_; }
  void start();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  const std::string& certificatePem() const { return certificatePem_; }

 private:
  std::string certificatePem_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int closedPort();

}  // namespace quillan::testing
