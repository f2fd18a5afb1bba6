/*
 * Local network endpoints for tests, all on loopback with kernel-chosen ports. HttpServer and
 * TlsServer wrap httplib servers that bind in their constructors and serve on a thread once start
 * is called. RawServer accepts connections on its own thread and runs a callback for each on a
 * separate worker thread. CaptureServer, DroppingServer and RecordingProxy are RawServer callbacks
 * that record requests, cut connections or answer 403; readRequest and writeAll do their socket
 * input and output. closedPort yields a port with nothing listening.
 */
#include "test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quillan::testing {

namespace {

// Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is closed
// before each throw.
int listenLoopback(int* port, const std::string& address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + address);
  }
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

// Binding here makes the port, and so url(), known before start. No request is served until start
// runs.
HttpServer::HttpServer() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
}

// Waiting until the server runs means a request sent right after start finds it listening.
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

// poll waits 50 ms at a time, so the loop sees stopping_ within about that long. Each accepted
// socket gets its own worker, which closes it when handle_ returns. workers_ is guarded by mutex_.
RawServer::RawServer(std::function<void(int)> handle, const std::string& address) : handle_(std::move(handle)) {
  listenFd_ = listenLoopback(&port_, address);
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

// The accept thread is joined first, so no worker can be added while the list is being joined. A
// handler that is still blocked holds up the destructor.
RawServer::~RawServer() {
  stopping_ = true;
  acceptThread_.join();
  ::close(listenFd_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& t : workers_) t.join();
}

// Reads until the head and Content-Length bytes of body have arrived, the peer closes, or 5 s pass
// without data. A head ending at byte 100 with Content-Length 20 gives want = 124. Without that
// header, reading stops at the blank line.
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
        // Header names are compared in lower case, but the number is parsed from the original. The
        // value starts 17 characters on, the length of "\r\ncontent-length:".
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
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Short sends are continued, and an
    // error ends the write without reporting it.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

CaptureServer::CaptureServer(const std::string& address)
    : server_(
          [this](int fd) {
            // Each non-empty request is kept whole, head and body, then answered with a fixed 200
            // "ok".
            std::string req = readRequest(fd);
            if (req.empty()) return;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              requests_.push_back(req);
            }
            writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
          },
          address) {}

std::vector<std::string> CaptureServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// When holdUntil is above 0, each handler waits until that many requests have arrived (or 10 s
// pass), so that many connections stay open together. With holdUntil 3, the first two wait, the
// third sets release_ and wakes them, and all three are shut down with no reply.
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
          // Only the request line, up to the first CRLF, is kept; each request is refused with
          // 403.
          lines_.push_back(req.substr(0, req.find("\r\n")));
        }
        writeAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }) {}

std::vector<std::string> RecordingProxy::firstLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

namespace {

// A self-signed P-256 certificate for 127.0.0.1 and localhost, valid for a day.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (!ext) throw std::runtime_error("cannot make a test certificate extension");
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

}  // namespace

TlsServer::TlsServer() {
  SelfSigned made;
  // The PEM is kept so clients can be told to trust this certificate.
  certificatePem_ = made.pem;
  server_ = std::make_unique<httplib::SSLServer>(made.cert, made.key);
  if (!server_->is_valid()) throw std::runtime_error("cannot set up the TLS test server");
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the TLS test server");
}

void TlsServer::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsServer::~TlsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Binds to get a free port, then closes the socket, leaving nothing listening on the returned
// port.
int closedPort() {
  int port = 0;
  int fd = listenLoopback(&port);
  ::close(fd);
  return port;
}

}  // namespace quillan::testing
