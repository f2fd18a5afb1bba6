#include "test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quillan::testing {

namespace {

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

HttpServer::HttpServer() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
}

void HttpServer::start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

RawServer::RawServer(std::function<void(int)> handle) : handle_(std::move(handle)) {
  listenFd_ = listenLoopback(&port_);
  acceptThread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, fd] {
        handle_(fd);
        ::close(fd);
      });
    }
  });
}

RawServer::~RawServer() {
  stopping_ = true;
  acceptThread_.join();
  ::close(listenFd_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& t : workers_) t.join();
}

std::string readRequest(int fd) {
  std::string data;
  char buf[65536];
  std::size_t headEnd = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    if (headEnd != std::string::npos && data.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        want = headEnd + 4;
        std::string head = data.substr(0, headEnd);
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos) want += std::stoul(head.substr(cl + 17));
      }
    }
  }
  return data;
}

void writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

CaptureServer::CaptureServer()
    : server_([this](int fd) {
        std::string req = readRequest(fd);
        if (req.empty()) return;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(req);
        }
        writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      }) {}

std::vector<std::string> CaptureServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

DroppingServer::DroppingServer(int holdUntil) : holdUntil_(holdUntil) {
  server_ = std::make_unique<RawServer>([this](int fd) {
    readRequest(fd);
    int n = ++requests_;
    if (holdUntil_ > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (n >= holdUntil_) {
        release_ = true;
        cv_.notify_all();
      }
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return release_; });
    }
    ::shutdown(fd, SHUT_RDWR);
  });
}

DroppingServer::~DroppingServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    release_ = true;
  }
  cv_.notify_all();
  server_.reset();
}

RecordingProxy::RecordingProxy()
    : server_([this](int fd) {
        std::string req = readRequest(fd);
        if (req.empty()) return;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(req.substr(0, req.find("\r\n")));
        }
        writeAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }) {}

std::vector<std::string> RecordingProxy::firstLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int closedPort() {
  int port = 0;
  int fd = listenLoopback(&port);
  ::close(fd);
  return port;
}

}  // namespace quillan::testing
