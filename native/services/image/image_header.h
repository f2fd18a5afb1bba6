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

// The EXIF orientation of a JPEG: tag 274 of the first image file directory, read from the first
// APP1 segment when that segment is an "Exif" one; -1 when there is none or it cannot be read.
int jpegExifOrientation(std::string_view bytes);

}  // namespace quillan::image
