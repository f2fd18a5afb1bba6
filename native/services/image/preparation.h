// Preparation of one image for the OCR service: a HEIC/HEIF photo becomes a JPEG first, then
// every image is decoded, stood upright, brought within 2048 pixels on its longest side and
// encoded as WebP, falling in quality (and, for very detailed images, in size) until it is at
// most 3.5 MiB and no larger than the file it came from. Plain C++ over libjpeg-turbo, libwebp,
// libheif and Qt's PNG and BMP readers; ImageService is the bridge adapter over it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::image {

// What the service accepts: at most 3.5 MiB...
inline constexpr std::size_t kMaxOutputBytes = 3670016;
// ...and at most this many pixels on the longest side.
inline constexpr int kMaxSide = 2048;
// The working bitmap's area is brought under this side squared first (keeping the aspect).
inline constexpr double kMaxCanvasSide = 16384;
// The first encoding plus at most this many reductions.
inline constexpr int kMaxReductions = 10;
inline constexpr double kReductionFactor = 0.95;
// Quality of the JPEG a HEIC/HEIF photo is converted to before compression.
inline constexpr int kHeicJpegQuality = 80;
// The most pixels decoded into one bitmap. A JPEG is decoded at a reduced scale and a WebP
// straight at its target size, so this bounds PNG, BMP and HEIC/HEIF (four bytes a pixel), and
// a header that claims more is refused before any pixel memory is taken.
inline constexpr std::int64_t kMaxDecodedPixels = 100'000'000;

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The size an image of `source` pixels is compressed at: the area rule (the longer side moves
// half-way towards 16384 until the area is at most 16384², keeping the aspect), then the
// longest-side rule (a side above 2048 makes the longer side exactly 2048, the other keeps the
// aspect). Sizes are cut down to whole numbers and never below 1; nothing is enlarged.
Size workingSize(std::int64_t width, std::int64_t height);

// The next size of a reduction: 95 % of each side, cut down to whole numbers, at least 1.
Size reducedSize(Size s);

// The size a JPEG of `source` pixels is decoded at to be resampled to `target`: the smallest of
// the decoder's n/8 scales (never above 1) that still covers the target on both sides.
Size jpegDecodeSize(Size source, Size target);

// The base name of a path (after the last "/" or "\").
std::string baseName(std::string_view path);
// The MIME type by the path's extension ("application/octet-stream" for anything unsupported).
std::string mimeTypeForPath(std::string_view path);
// HEIC/HEIF by MIME type or by a name ending in ".heic"/".heif" in any letter case.
bool isHeicImage(std::string_view name, std::string_view mimeType);
// The name the prepared image is sent under: the base name, a HEIC/HEIF one ending in ".jpg".
std::string preparedName(std::string_view path);

// One WebP encoding of the quality ladder.
struct EncodeStep {
  int width = 0;
  int height = 0;
  double quality = 0;  // 0..1; the encoder's quality is 100 times this
  std::size_t size = 0;
};

struct PreparedImage {
  std::string name;
  std::string type;  // "image/webp"
  std::string bytes;
  int width = 0;
  int height = 0;
  std::vector<EncodeStep> encodes;  // in order; the last one is `bytes`
};

// Prepares the bytes of the file at `path` (the path gives the name and the type). Throws
// NativeError with the failure's text; an empty input fails with "Image source returned no data".
PreparedImage prepareImageBytes(std::string_view path, std::string_view bytes);

// The HEIC converter alone: the first top-level image of a HEIC/HEIF file, rendered opaque and
// encoded as a JPEG at quality 80. Throws NativeError.
std::string convertHeicToJpeg(std::string_view heif);

// Lets callers through one at a time, strictly in the order they arrived (a ticket queue: a
// mutex alone lets any waiter in next). A failure of one holder frees the gate like a success.
class SerialGate {
 public:
  class Turn {
   public:
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class SerialGate;
    explicit Turn(SerialGate& gate) : gate_(gate) {}
    SerialGate& gate_;
  };

  // Blocks until every earlier caller's turn has ended.
  [[nodiscard]] Turn enter();

  // Callers inside or waiting (for tests that line calls up).
  std::uint64_t queued();

 private:
  std::mutex mutex_;
  std::condition_variable turnEnded_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
};

// The gate every preparation of the program passes, whichever service asked for it, so that two
// images are never decoded or encoded at once.
SerialGate& preparationGate();

}  // namespace quillan::image
