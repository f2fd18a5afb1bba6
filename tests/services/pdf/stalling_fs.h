// A file system of one file whose reads the test controls, served over the kernel's FUSE device
// without any library: reads can be answered slowly or never, as a network drive that stops
// answering would. Linux only; tests skip (saying why) where FUSE cannot be mounted.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quillan::testing {

// A file system with one root folder and one file, served straight over the kernel's FUSE device.
// The constructor mounts it and starts one thread that answers requests. The test then uses path()
// and readsSeen(). The destructor tears things down in an order that lets that thread end. If any
// setup step fails, ok() stays false and reason() names the step, so the test can skip.
class StallingFs {
 public:
  // `name` in the mount's root holds `content`. Each read answers at most `chunk` bytes after
  // `delay`; with `stall`, reads are never answered at all.
  StallingFs(std::string name, std::string content, bool stall, std::chrono::milliseconds delay = {},
             std::size_t chunk = 4096)
      : name_(std::move(name)), content_(std::move(content)), stall_(stall), delay_(delay), chunk_(chunk) {
    // mkdtemp fills in the trailing XXXXXX in place, so tmpl then holds the name of the created
    // folder, which becomes the mount point.
    char tmpl[] = "/tmp/quillan-fuse-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      reason_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    point_ = tmpl;
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      reason_ = std::string("no FUSE device here (") + std::strerror(errno) + ")";
      return;
    }
    // The pipe's only job is to wake the server thread out of poll when the object is destroyed.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      reason_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    // fd hands the open device to the kernel, rootmode gives the root's file type as a directory
    // in octal, and user_id and group_id name the mounting user.
    const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                ",group_id=" + std::to_string(::getgid());
    if (::mount("quillan-test", point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      reason_ = std::string("cannot mount a FUSE file system here (") + std::strerror(errno) + ")";
      return;
    }
    // The server thread starts only after the mount succeeded, so it never polls a device with no
    // connection behind it.
    mounted_ = true;
    server_ = std::thread([this] { serve(); });
  }

  ~StallingFs() {
    // Detaching first removes the mount from the tree even while reads on it are still waiting.
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    // Wakes poll in serve(). The join then waits, including for any delay_ sleep already under
    // way.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (server_.joinable()) server_.join();
    // Closing the device ends the connection: reads still waiting fail at once.
    if (fd_ >= 0) ::close(fd_);
    // An end left at -1 by a failed setup is skipped.
    for (int f : wake_) {
      if (f >= 0) ::close(f);
    }
    // point_ is empty only when mkdtemp failed, so no folder is removed that was not made here.
    if (!point_.empty()) ::rmdir(point_.c_str());
  }

  bool ok() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  std::string path() const { return point_ + "/" + name_; }
  // Counts every read request the kernel sent, including stalled ones that were never answered.
  int readsSeen() const { return reads_.load(); }

 private:
  // Node ids given to the kernel. 1 is the FUSE root id, and 2 is handed out for the one file at
  // lookup.
  static constexpr std::uint64_t kRoot = 1;
  static constexpr std::uint64_t kFile = 2;

  // Any node other than kRoot is described as the file. blocks counts 512-byte units, rounded up:
  // 1000 bytes gives (1000 + 511) / 512 = 2.
  fuse_attr attrOf(std::uint64_t node) const {
    fuse_attr a{};
    a.ino = node;
    a.mode = node == kRoot ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    a.nlink = node == kRoot ? 2 : 1;
    a.size = node == kRoot ? 0 : content_.size();
    a.blocks = (a.size + 511) / 512;
    a.mtime = a.atime = a.ctime = 1700000000;
    a.blksize = 4096;
    a.uid = ::getuid();
    a.gid = ::getgid();
    return a;
  }

  // error is 0 or a negative errno. Header and body go out in one write because the device takes
  // each write as one whole reply, and len must cover both.
  void reply(std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
    fuse_out_header h{};
    h.len = static_cast<std::uint32_t>(sizeof h + size);
    h.error = error;
    h.unique = unique;
    std::vector<char> out(sizeof h + size);
    std::memcpy(out.data(), &h, sizeof h);
    if (size > 0) std::memcpy(out.data() + sizeof h, body, size);
    (void)!::write(fd_, out.data(), out.size());
  }

  void serve() {
    // 1 MiB plus 4096 bytes, well above a request carrying the 65536-byte max_write set in the
    // INIT reply plus its header.
    std::vector<char> buf(1 << 20 | 4096);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A wake from the destructor wins over requests still waiting on the device.
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        // These errors are treated as passing; any other read error ends the server.
        if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
        return;
      }
      // A message shorter than a header cannot be parsed and is dropped without a reply.
      if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) continue;
      fuse_in_header in{};
      std::memcpy(&in, buf.data(), sizeof in);
      const char* arg = buf.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init{};
          // Copies no more than actually arrived, so a shorter argument leaves the remaining
          // fields zero.
          std::memcpy(&init, arg, std::min(sizeof init, static_cast<std::size_t>(n) - sizeof in));
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          // Settles on the lower of the kernel's minor version and the one these headers know.
          out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
          out.max_readahead = init.max_readahead;
          out.max_write = 65536;
          out.time_gran = 1;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_LOOKUP: {
          // arg holds a NUL-terminated name. Only name_ looked up in the root resolves; every
          // other lookup answers ENOENT.
          if (in.nodeid != kRoot || name_ != arg) {
            reply(in.unique, -ENOENT);
            break;
          }
          fuse_entry_out out{};
          out.nodeid = kFile;
          out.attr = attrOf(kFile);
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out out{};
          out.attr = attrOf(in.nodeid);
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_OPEN: {
          fuse_open_out out{};
          out.fh = 1;
          // Direct I/O keeps the page cache from answering reads, so each read of the file reaches
          // FUSE_READ and is counted and delayed.
          out.open_flags = FOPEN_DIRECT_IO;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        // A stalled read is counted but gets no reply, so the reader stays blocked until the
        // destructor closes the device.
        case FUSE_READ: {
          ++reads_;
          if (stall_) break;  // never answered
          fuse_read_in read{};
          std::memcpy(&read, arg, sizeof read);
          if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
          // Clamps to the content. With 10000 bytes, chunk 4096 and a 4096-byte read at 8192: at
          // is 8192 and size is min(4096, 4096, 1808) = 1808. An offset at or past the end gives
          // size 0, an empty reply, which is read as end of file.
          const std::size_t at = std::min<std::size_t>(read.offset, content_.size());
          const std::size_t size = std::min({static_cast<std::size_t>(read.size), chunk_, content_.size() - at});
          reply(in.unique, 0, content_.data() + at, size);
          break;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
          break;  // no answer is expected
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_DESTROY:
          reply(in.unique, 0);
          break;
        default:
          reply(in.unique, -ENOSYS);
      }
    }
  }

  std::string name_;
  std::string content_;
  bool stall_;
  std::chrono::milliseconds delay_;
  std::size_t chunk_;
  std::string point_;
  std::string reason_;
  // Stays -1 until the device opens; the destructor closes it only when it is valid.
  int fd_ = -1;
  // serve() polls [0] and the destructor writes to [1].
  int wake_[2] = {-1, -1};
  bool mounted_ = false;
  // Atomic because serve() increments it on its own thread while the test reads it.
  std::atomic<int> reads_{0};
  std::thread server_;
};

}  // namespace quillan::testing
