// The PDF the page asks to open, read by the host before the engine sees any of it: opened
// without following a link, checked to be the file that was granted, read whole with a deadline
// of its own, and fingerprinted so that a paused job can tell later whether its source changed.
//
// The engine then gets only these bytes (under a fixed path, from memory), so nothing it does can
// reach another file, and a drive that stops answering fails the open instead of holding the PDF
// service forever.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace quillan {

// The largest PDF that is read (it is held in memory while it is open).
inline constexpr std::uint64_t kMaxSourceBytes = 1ull << 30;
// How long a read may go without any progress before it is given up.
inline constexpr std::chrono::milliseconds kSourceStallLimit{30000};
// The fingerprint's digest covers this much at each end of the file.
inline constexpr std::size_t kFingerprintEdgeBytes = 64 * 1024;

// What a paused job remembers of its source: size, modification time and the SHA-256 (lower-case
// hex) of the first 64 KiB followed by the last 64 KiB (each the whole file when it is smaller).
struct SourceFingerprint {
  std::uint64_t size = 0;
  std::int64_t modifiedMs = 0;
  std::string digest;
};

struct SourceDocument {
  std::shared_ptr<const std::string> bytes;
  platform::FileStatus status;  // as the opened file was: identity, size, time
  SourceFingerprint fingerprint;
};

// A failure to read the source; what() is the cause the page sees after "failed to open PDF: ".
class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SourceLimits {
  std::uint64_t maxBytes = kMaxSourceBytes;
  std::chrono::milliseconds stallLimit = kSourceStallLimit;
};

// The digest of the fingerprint for these bytes.
std::string edgeDigest(std::string_view bytes);

// Opens `path` without following a link at its last component, refuses anything but a regular
// file and, when `expected` is given, a file of another identity; reads it whole on a thread of
// its own. When no byte arrives for `limits.stallLimit` (opening included), the call gives up
// with a SourceError and leaves the stuck thread to end whenever the system lets it. Throws
// SourceError, or NativeError for a file that is not the granted one.
SourceDocument readSourceDocument(const std::string& path, const std::optional<platform::FileIdentity>& expected,
                                  const SourceLimits& limits = {});

// Reads that were given up and have not ended yet (for tests and diagnostics).
int stalledSourceReads();

}  // namespace quillan
