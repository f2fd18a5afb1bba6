/*
 * Encodes a rendered page's RGBA pixels as JPEG with libjpeg-turbo, trying falling qualities until
 * one fits maxBytes. The encoder keeps its compressor handle and output buffer between calls and
 * grows the buffer only when a larger page needs more room.
 */
#include "services/pdf/page_jpeg.h"

#include <iterator>
#include <string>

#include <turbojpeg.h>

#include "shell/method_registry.h"

namespace quillan {

namespace {
// Descending order matters: the last entry is accepted whatever its size.
constexpr int kQualityLadder[] = {85, 70, 55, 40};
}  // namespace

PageJpegEncoder::~PageJpegEncoder() {
  if (buffer_ != nullptr) tjFree(buffer_);
  if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
}

EncodedPage PageJpegEncoder::encode(const std::uint8_t* rgba, int width, int height, int stride, std::int64_t pageIndex,
                                    std::size_t maxBytes) {
  auto failure = [&](int quality, const std::string& cause) {
    return NativeError("failed to encode page " + std::to_string(pageIndex) + " as JPEG (quality " +
                       std::to_string(quality) + "): " + cause);
  };
  // The compressor is created on the first encode and reused; a failure here is reported at the
  // first quality.
  if (handle_ == nullptr) {
    handle_ = tjInitCompress();
    if (handle_ == nullptr) throw failure(kQualityLadder[0], tjGetErrorStr2(nullptr));
  }
  // The worst case of any quality, so the buffer never has to grow during the ladder.
  const unsigned long needed = tjBufSize(width, height, TJSAMP_420);
  if (needed == static_cast<unsigned long>(-1)) throw failure(kQualityLadder[0], tjGetErrorStr2(handle_));
  if (capacity_ < needed) {
    if (buffer_ != nullptr) tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(needed));
    // Capacity falls to 0 when allocation fails, so the next call allocates again.
    capacity_ = buffer_ != nullptr ? needed : 0;
    if (buffer_ == nullptr) throw failure(kQualityLadder[0], "out of memory");
  }

  EncodedPage result;
  for (int quality : kQualityLadder) {
    // Reset for each attempt, since tjCompress2 overwrites both; with TJFLAG_NOREALLOC it writes
    // into this buffer rather than allocating its own.
    unsigned char* out = buffer_;
    unsigned long size = capacity_;
    // Alpha is ignored: the encoder reads R, G and B only.
    if (tjCompress2(static_cast<tjhandle>(handle_), rgba, width, stride, height, TJPF_RGBA, &out, &size, TJSAMP_420,
                    quality, TJFLAG_NOREALLOC) != 0) {
      throw failure(quality, tjGetErrorStr2(static_cast<tjhandle>(handle_)));
    }
    result.quality = quality;
    // With maxBytes at 3.5 MiB, a 4 MiB result at 85 and a 3 MiB one at 70 returns quality 70;
    // only the accepted encoding is copied out.
    if (size <= maxBytes || quality == kQualityLadder[std::size(kQualityLadder) - 1]) {
      result.jpeg.assign(out, out + size);
      break;
    }
  }
  return result;
}

EncodedPage encodePageJpeg(const std::uint8_t* rgba, int width, int height, int stride, std::int64_t pageIndex,
                           std::size_t maxBytes) {
  // A fresh encoder for one page; its handle and buffer are freed on return.
  PageJpegEncoder encoder;
  return encoder.encode(rgba, width, height, stride, pageIndex, maxBytes);
}

}  // namespace quillan
