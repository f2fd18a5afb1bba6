// The JPEG form of a rendered page: a quality ladder that keeps uploads under the service's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillan {

// One JPEG encoding of a rendered page and the quality that produced it.
struct EncodedPage {
  std::vector<unsigned char> jpeg;
  int quality = 0;
};

// Largest JPEG the service returns when a lower quality can reach it (3.5 MiB).
inline constexpr std::size_t kMaxPageJpegBytes = 3670016;

// Encodes RGBA pixels (alpha ignored) as a baseline JPEG at quality 85, stepping down to 70, 55
// and 40 while the result is larger than maxBytes; the quality-40 result is kept even if larger.
// Throws NativeError("failed to encode page %d as JPEG (quality %d): ...") on an encoder error.
// Keeps its encoder and output buffer between pages; one thread at a time.
class PageJpegEncoder {
 public:
  PageJpegEncoder() = default;
  ~PageJpegEncoder();
  PageJpegEncoder(const PageJpegEncoder&) = delete;
  PageJpegEncoder& operator=(const PageJpegEncoder&) = delete;

  EncodedPage encode(const std::uint8_t* rgba, int width, int height, int stride, std::int64_t pageIndex,
                     std::size_t maxBytes = kMaxPageJpegBytes);

 private:
  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

EncodedPage encodePageJpeg(const std::uint8_t* rgba, int width, int height, int stride, std::int64_t pageIndex,
                           std::size_t maxBytes = kMaxPageJpegBytes);

}  // namespace quillan
