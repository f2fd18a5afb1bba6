// What an image file's first bytes say without decoding it: its kind, its pixel size and, for
// JPEG, the EXIF orientation. Every read is bounds-checked, so a cut or malformed header gives
// "unknown" instead of reading past the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillan::image {

enum class ImageKind { Unknown, Jpeg, Png, WebP, Bmp, Heif };

// The kind by content (magic bytes), whatever the file is named.
ImageKind sniffImageKind(std::string_view bytes);

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The size a PNG's IHDR or a BMP's header states, or nothing when the bytes are not a readable
// header of that kind. The values are as stated: a header may claim any size.
std::optional<PixelSize> pngHeaderSize(std::string_view bytes);
std::optional<PixelSize> bmpHeaderSize(std::string_view bytes);

// What a JPEG's frame header (SOFn) and first scan header (SOS) say about how it decodes.
struct JpegFrame {
  std::uint8_t marker = 0;  // 0xC0..0xCF without 0xC4, 0xC8, 0xCC
  PixelSize size;
  int components = 0;
  bool progressive = false;     // SOF2, SOF6, SOF10, SOF14
  int firstScanComponents = 0;  // 0 when no scan header was found
};

// The frame of a JPEG as its header states it, or nothing when no frame header can be read
// before the first scan (or the end of the bytes).
std::optional<JpegFrame> jpegFrame(std::string_view bytes);

// Whether a decoder keeps the whole image's coefficients in memory, whatever scale it decodes
// at: the file is progressive, its first scan does not carry every component (so more scans
// follow), its frame is of a kind other than baseline, extended or arithmetic sequential, or its
// headers cannot be read this far (then the safe answer is yes).
bool jpegDecodesWholeImage(std::string_view bytes);

// The EXIF orientation of a JPEG: tag 274 of the first image file directory, read from the first
// APP1 segment when that segment is an "Exif" one; -1 when there is none or it cannot be read.
int jpegExifOrientation(std::string_view bytes);

}  // namespace quillan::image
