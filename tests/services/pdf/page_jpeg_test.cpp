// The JPEG quality ladder on its own.
#include "services/pdf/page_jpeg.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg_info.h"

namespace quillan {
namespace {

using quillan::testing::readJpegInfo;
using quillan::testing::lumaQ0ForQuality;

// Noise from a fixed seed hardly compresses, so each lower quality gives a clearly smaller file,
// and limits taken from real sizes fall exactly between two qualities.
TEST(JpegLadder, StopsAtTheFirstQualityThatFitsAndKeepsFortyRegardless) {
  const int w = 400, h = 300;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 rng(3);
  for (std::uint8_t& b : rgba) b = static_cast<std::uint8_t>(rng());
  // With no size limit, quality 85 is kept; its size becomes the first threshold.
  const std::size_t at85 = encodePageJpeg(rgba.data(), w, h, w * 4, 0, SIZE_MAX).jpeg.size();
  const std::size_t at70 = encodePageJpeg(rgba.data(), w, h, w * 4, 0, at85 - 1).jpeg.size();
  EXPECT_LT(at70, at85);

  struct Case {
    std::size_t limit;
    int quality;
  };
  // A limit equal to a size keeps that quality; one byte less drops to the next. A 1-byte limit,
  // which nothing meets, still ends at 40.
  const Case cases[] = {{at85, 85}, {at85 - 1, 70}, {at70, 70}, {at70 - 1, 55}, {1, 40}};
  for (const Case& c : cases) {
    const EncodedPage page = encodePageJpeg(rgba.data(), w, h, w * 4, 0, c.limit);
    EXPECT_EQ(page.quality, c.quality) << c.limit;
    // Reading back the first luma quantiser entry shows the reported quality is the one actually
    // encoded.
    EXPECT_EQ(readJpegInfo(std::string(page.jpeg.begin(), page.jpeg.end())).lumaQ0, lumaQ0ForQuality(c.quality));
  }
}

TEST(JpegLadder, AlphaIsIgnored) {
  // Transparent black and opaque black encode the same: uncovered areas of a transparent page
  // come out black.
  std::vector<std::uint8_t> clear(16 * 16 * 4, 0);
  std::vector<std::uint8_t> opaque(16 * 16 * 4, 0);
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  // A stride of 64 bytes is 16 pixels of four bytes.
  EXPECT_EQ(encodePageJpeg(clear.data(), 16, 16, 64, 0).jpeg, encodePageJpeg(opaque.data(), 16, 16, 64, 0).jpeg);
}

}  // namespace
}  // namespace quillan
