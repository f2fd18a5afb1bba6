// Reads what the tests and benchmarks check in a JPEG file: its size, whether it is baseline, and
// the quality it was written at (through the first luminance quantisation entry).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace quillan::testing {

struct JpegInfo {
  bool valid = false;
  int width = 0;
  int height = 0;
  bool baseline = false;
  int lumaQ0 = 0;  // first entry of the luminance quantisation table
};

inline JpegInfo readJpegInfo(const std::string& jpeg) {
  JpegInfo info;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return info;
  if (byte(jpeg.size() - 2) != 0xFF || byte(jpeg.size() - 1) != 0xD9) return info;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && byte(i) == 0xFF) {
    const int marker = byte(i + 1);
    const std::size_t length = (byte(i + 2) << 8) | byte(i + 3);
    if (marker == 0xDB && info.lumaQ0 == 0) info.lumaQ0 = byte(i + 5);
    if (marker == 0xC0 || marker == 0xC2) {
      info.baseline = marker == 0xC0;
      info.height = (byte(i + 5) << 8) | byte(i + 6);
      info.width = (byte(i + 7) << 8) | byte(i + 8);
    }
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  info.valid = info.width > 0;
  return info;
}

// libjpeg scales the standard luminance table (first entry 16) by quality.
inline int lumaQ0ForQuality(int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  return std::max(1, (16 * scale + 50) / 100);
}

}  // namespace quillan::testing
