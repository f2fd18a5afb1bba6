/*
 * Reads a source PDF whole on a detached thread while the caller watches for progress.
 * readSourceDocument hands a shared ReadJob to readInto, and each step (the open, then every
 * chunk) bumps progress under the job's mutex. The caller waits up to the stall limit for each
 * bump. When none comes, it marks the job abandoned, counts it in gStalled and throws. The thread
 * holds its own reference to the job and takes the count back off when it ends. Results and errors
 * reach the caller only through the job.
 */
#include "services/pdf/source_document.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "common/sha256.h"
#include "common/text.h"
#include "services/app/file_access.h"
#include "shell/method_registry.h"

namespace quillan {

namespace {

// Each chunk that arrives counts as progress, so the stall deadline applies per MiB read.
constexpr std::size_t kChunk = 1 << 20;

// Raised by the caller as it gives up and lowered by the thread as it ends, both under the job's
// mutex, so each abandoned read is counted exactly once.
std::atomic<int> gStalled{0};

// What the caller and the reading thread share; the thread may outlive the caller.
struct ReadJob {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t progress = 0;  // bumped by every step the thread makes
  bool done = false;
  // Set by the caller when it stops waiting; the thread checks it before each chunk and returns
  // without a result.
  bool abandoned = false;
  bool nativeError = false;  // the error is a refusal (NativeError), not a read failure
  std::string error;
  SourceDocument result;
};

bool abandoned(ReadJob& job) {
  std::lock_guard<std::mutex> lock(job.mutex);
  return job.abandoned;
}

void stepDone(ReadJob& job) {
  std::lock_guard<std::mutex> lock(job.mutex);
  ++job.progress;
  job.changed.notify_all();
}

std::string openFailureText(const std::string& path, const platform::OpenedFile& opened) {
  switch (opened.failure) {
    case platform::OpenFailure::Link:
      return "refusing to open " + quoteText(path) + ": it is a link, and links are not followed";
    case platform::OpenFailure::Directory:
      return "refusing to open " + quoteText(path) + ": it is a folder";
    case platform::OpenFailure::NotRegular:
      return "refusing to open " + quoteText(path) + ": not a regular file";
    default:
      return "open " + path + ": " + opened.error;
  }
}

// The reading itself, on its own thread. Fills job.result or job.error.
void readInto(ReadJob& job, const std::string& path, const std::optional<platform::FileIdentity>& expected,
              std::uint64_t maxBytes) {
  // The MiB figure is maxBytes shifted down, so it rounds down: a limit under 1 MiB reads as "0
  // MiB".
  const std::string tooLarge =
      "refusing to open " + quoteText(path) + ": the file is larger than " + std::to_string(maxBytes >> 20) + " MiB";
  platform::OpenedFile opened = platform::openRegularNoFollow(path);
  if (opened.failure != platform::OpenFailure::None) throw SourceError(openFailureText(path, opened));
  // The open counts as a step, so a hanging open fails on the same deadline as a hanging read.
  stepDone(job);
  platform::ReadOnlyFile& file = opened.file;
  const platform::FileStatus status = file.status();
  if (expected) files::FileAccess::checkSameFile(path, *expected, status.identity);
  if (status.size > maxBytes) throw SourceError(tooLarge);

  auto bytes = std::make_shared<std::string>();
  try {
    // Reserving the reported size spares reallocations for a file that does not grow. A bad_alloc
    // from the reserve or any resize becomes a SourceError.
    bytes->reserve(static_cast<std::size_t>(status.size));
    std::size_t at = 0;
    for (;;) {
      if (abandoned(job)) return;
      // The buffer is kept a whole chunk ahead of the write position so that read may fill up to
      // kChunk bytes. The unused tail is cut off after the loop.
      if (bytes->size() < at + kChunk) bytes->resize(at + kChunk);
      std::string error;
      const long long n = file.read(bytes->data() + at, kChunk, &error);
      if (n < 0) throw SourceError("read " + path + ": " + error);
      if (n == 0) break;
      at += static_cast<std::size_t>(n);
      if (at > maxBytes) throw SourceError(tooLarge);  // it grew while it was read
      stepDone(job);
    }
    bytes->resize(at);
    bytes->shrink_to_fit();
  } catch (const std::bad_alloc&) {
    throw SourceError("not enough memory to read " + quoteText(path));
  }

  // A file being rewritten while it was read gives bytes of neither version.
  platform::FileStatus after;
  std::string error;
  if (!file.restat(after, &error)) throw SourceError("read " + path + ": " + error);
  // Only size and modification time are compared, so a rewrite that keeps both is not caught.
  if (after.size != bytes->size() || after.modifiedMs != status.modifiedMs) {
    throw SourceError(quoteText(path) + " changed while it was read; try again once it is written");
  }

  SourceDocument& result = job.result;
  result.status = status;
  result.fingerprint = SourceFingerprint{bytes->size(), status.modifiedMs, edgeDigest(*bytes)};
  result.bytes = std::move(bytes);
}

}  // namespace

// A file of 64 KiB or less is hashed twice over. A 100 KiB file hashes bytes 0 to 64 KiB, then 36
// KiB to 100 KiB, and the two ranges overlap.
std::string edgeDigest(std::string_view bytes) {
  const std::size_t edge = std::min(bytes.size(), kFingerprintEdgeBytes);
  Sha256 h;
  h.update(bytes.substr(0, edge));
  h.update(bytes.substr(bytes.size() - edge));
  return toHex(h.finish());
}

int stalledSourceReads() { return gStalled.load(); }

SourceDocument readSourceDocument(const std::string& path, const std::optional<platform::FileIdentity>& expected,
                                  const SourceLimits& limits) {
  // A NUL would cut the path short at the system call, so it is refused before any thread starts.
  if (path.find('\0') != std::string::npos) throw SourceError("open: the path holds a NUL character");
  auto job = std::make_shared<ReadJob>();
  // The thread copies the path, the identity and the limit, and holds the job by shared_ptr,
  // because the caller may return long before it ends.
  std::thread([job, path, expected, maxBytes = limits.maxBytes] {
    std::string error;
    bool refusal = false;
    try {
      readInto(*job, path, expected, maxBytes);
    } catch (const NativeError& e) {
      error = e.what();
      refusal = true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // If the caller has already given up, this is where the thread takes its own entry back out of
    // gStalled.
    std::lock_guard<std::mutex> lock(job->mutex);
    if (job->abandoned) --gStalled;
    job->error = std::move(error);
    job->nativeError = refusal;
    job->done = true;
    job->changed.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(job->mutex);
  std::uint64_t seen = job->progress;
  while (!job->done) {
    // The deadline restarts at each step. With a 30 s limit, a read may take any total time as
    // long as no gap between steps reaches 30 s.
    const bool moved =
        job->changed.wait_for(lock, limits.stallLimit, [&] { return job->done || job->progress != seen; });
    if (!moved) {
      job->abandoned = true;
      ++gStalled;
      // Whole seconds are shown when the limit is at least one: 30000 ms reads "30 s", and 500 ms
      // reads "500 ms".
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.stallLimit).count();
      throw SourceError("reading " + quoteText(path) + " stalled: nothing came for " +
                        (seconds > 0 ? std::to_string(seconds) + " s"
                                     : std::to_string(limits.stallLimit.count()) + " ms") +
                        " (a network drive or device that does not answer?)");
    }
    seen = job->progress;
  }
  // An empty error means readInto returned normally with job.result filled. A refusal is rethrown
  // as NativeError, and anything else as SourceError.
  if (!job->error.empty()) {
    if (job->nativeError) throw NativeError(job->error);
    throw SourceError(job->error);
  }
  return std::move(job->result);
}

}  // namespace quillan
