/*
 * Reads image kind, stated pixel size and JPEG decoding facts straight from fixed offsets in a
 * file's first bytes, with bounds checked before every read. forEachJpegSegment walks the JPEG
 * marker segments, and jpegFrame and jpegExifOrientation each pass it a visitor that returns false
 * to stop. jpegDecodesWholeImage is built on jpegFrame.
 */
#include "services/image/image_header.h"

#include <cstddef>

namespace quillan::image {

namespace {

// Performs no bounds check; every caller proves the offset is in range first.
std::uint8_t at(std::string_view b, std::size_t o) { return static_cast<std::uint8_t>(b[o]); }

std::uint32_t u16be(std::string_view b, std::size_t o) { return (std::uint32_t{at(b, o)} << 8) | at(b, o + 1); }
std::uint32_t u16le(std::string_view b, std::size_t o) { return at(b, o) | (std::uint32_t{at(b, o + 1)} << 8); }
std::uint32_t u32be(std::string_view b, std::size_t o) { return (u16be(b, o) << 16) | u16be(b, o + 2); }
std::uint32_t u32le(std::string_view b, std::size_t o) { return u16le(b, o) | (u16le(b, o + 2) << 16); }

// Checks o against the size before subtracting, so an offset past the end gives false instead of
// wrapping around.
bool startsWith(std::string_view b, std::size_t o, std::string_view s) {
  return o <= b.size() && b.size() - o >= s.size() && b.substr(o, s.size()) == s;
}

struct Segment {
  std::uint8_t marker = 0;
  std::size_t start = 0;   // the payload, after the length field
  std::size_t length = 0;  // of the payload
};

// Walks a JPEG's header segments up to the start of scan; `visit` returns false to stop.
template <typename Visit>
void forEachJpegSegment(std::string_view b, Visit visit) {
  // Requires the SOI marker FF D8. At least four bytes are needed for a first marker to follow it.
  if (b.size() < 4 || at(b, 0) != 0xFF || at(b, 1) != 0xD8) return;
  std::size_t o = 2;
  while (o + 1 < b.size()) {
    if (at(b, o) != 0xFF) return;
    std::uint8_t marker = at(b, o + 1);
    // Skips runs of 0xFF fill bytes until a marker code appears.
    while (marker == 0xFF && o + 2 < b.size()) {  // fill bytes before the marker code
      ++o;
      marker = at(b, o + 1);
    }
    o += 2;
    // SOI, TEM and RST0 to RST7 carry no length field, so the walk moves straight on to the next
    // marker.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || o + 2 > b.size()) return;
    const std::size_t len = u16be(b, o);
    // The length counts its own two bytes: for a stored length of 16, the payload starts at o + 2
    // and is 14 bytes long.
    if (len < 2 || o + len > b.size()) return;
    if (!visit(Segment{marker, o + 2, len - 2})) return;
    // Entropy-coded data follows the scan header, so the walk ends there.
    if (marker == 0xDA) return;
    o += len;
  }
}

bool isHeifBrand(std::string_view brand) {
  for (std::string_view known : {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1",
                                 "mif2", "avif", "avis"}) {
    if (brand == known) return true;
  }
  return false;
}

}  // namespace

ImageKind sniffImageKind(std::string_view b) {
  if (b.size() >= 3 && at(b, 0) == 0xFF && at(b, 1) == 0xD8 && at(b, 2) == 0xFF) return ImageKind::Jpeg;
  if (startsWith(b, 0, "\x89PNG\r\n\x1a\n")) return ImageKind::Png;
  if (startsWith(b, 0, "RIFF") && startsWith(b, 8, "WEBP")) return ImageKind::WebP;
  if (startsWith(b, 0, "BM") && b.size() >= 26) return ImageKind::Bmp;
  // Layout: the box size is at offset 0, the major brand at 8 and the minor version at 12, with
  // compatible brands from offset 16. The loop stays inside both the bytes and the box.
  if (startsWith(b, 4, "ftyp") && b.size() >= 12) {
    // The major brand, or any compatible brand listed in the file-type box.
    if (isHeifBrand(b.substr(8, 4))) return ImageKind::Heif;
    const std::size_t boxEnd = u32be(b, 0);
    for (std::size_t o = 16; o + 4 <= b.size() && o + 4 <= boxEnd; o += 4) {
      if (isHeifBrand(b.substr(o, 4))) return ImageKind::Heif;
    }
  }
  return ImageKind::Unknown;
}

std::optional<PixelSize> pngHeaderSize(std::string_view b) {
  if (b.size() < 24 || !startsWith(b, 0, "\x89PNG\r\n\x1a\n") || !startsWith(b, 12, "IHDR")) return std::nullopt;
  // IHDR stores width and then height as big-endian 32-bit values at offsets 16 and 20.
  return PixelSize{u32be(b, 16), u32be(b, 20)};
}

std::optional<PixelSize> bmpHeaderSize(std::string_view b) {
  if (b.size() < 26 || !startsWith(b, 0, "BM")) return std::nullopt;
  const std::uint32_t headerSize = u32le(b, 14);
  // A 12-byte header stores the width and height as unsigned 16-bit values.
  if (headerSize == 12) return PixelSize{u16le(b, 18), u16le(b, 20)};
  // Later headers store signed sizes; a negative height means rows stored top-down.
  const auto width = static_cast<std::int32_t>(u32le(b, 18));
  const auto height = static_cast<std::int32_t>(u32le(b, 22));
  // The height is negated as a 64-bit value, so INT32_MIN does not overflow.
  return PixelSize{width, height < 0 ? -std::int64_t{height} : height};
}

std::optional<JpegFrame> jpegFrame(std::string_view b) {
  std::optional<JpegFrame> frame;
  forEachJpegSegment(b, [&](const Segment& s) {
    const std::uint8_t m = s.marker;
    // SOF0..SOF15, less DHT (C4), JPG (C8) and DAC (CC), which share the range.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      // The SOF payload holds precision at offset 0, height at 1, width at 3 and the component
      // count at 5, so six bytes are the minimum.
      if (frame || s.length < 6) return false;  // a second frame header: not a file to trust
      JpegFrame f;
      f.marker = m;
      f.size = PixelSize{u16be(b, s.start + 3), u16be(b, s.start + 1)};
      f.components = at(b, s.start + 5);
      f.progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
      frame = f;
      return true;
    }
    if (m == 0xDA) {
      // The first byte of an SOS payload is the number of components in that scan.
      if (frame && s.length >= 1) frame->firstScanComponents = at(b, s.start);
      return false;
    }
    return true;
  });
  return frame;
}

bool jpegDecodesWholeImage(std::string_view b) {
  const std::optional<JpegFrame> f = jpegFrame(b);
  // A missing frame or scan returns true, the cautious answer.
  if (!f || f->firstScanComponents == 0) return true;
  const bool sequential = f->marker == 0xC0 || f->marker == 0xC1 || f->marker == 0xC9;
  // A baseline SOF0 file with 3 components and a first scan of 3 gives false; a first scan of 1
  // gives true, because more scans follow.
  return !sequential || f->progressive || f->firstScanComponents < f->components;
}

int jpegExifOrientation(std::string_view b) {
  int orientation = -1;
  forEachJpegSegment(b, [&](const Segment& s) {
    if (s.marker != 0xE1) return true;
    // Only the first APP1 segment counts, and only when it is an EXIF one.
    if (s.length < 14 || !startsWith(b, s.start, "Exif")) return false;
    const std::size_t tiff = s.start + 6;
    const std::size_t end = s.start + s.length;
    const bool le = startsWith(b, tiff, "II");
    if (!le && !startsWith(b, tiff, "MM")) return false;
    auto r16 = [&](std::size_t o) { return le ? u16le(b, o) : u16be(b, o); };
    auto r32 = [&](std::size_t o) { return le ? u32le(b, o) : u32be(b, o); };
    // 42 is the TIFF identifier that follows the byte-order mark.
    if (r16(tiff + 2) != 42) return false;
    // The IFD offset is relative to the TIFF header. The ifd < tiff check catches a sum that
    // wrapped around.
    const std::size_t ifd = tiff + r32(tiff + 4);
    if (ifd < tiff || ifd + 2 > end) return false;
    const std::uint32_t count = r16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Each entry is 12 bytes: tag, type, count and value. A 16-bit value sits at the start of
      // the value field, at offset 8.
      const std::size_t entry = ifd + 2 + std::size_t{i} * 12;
      if (entry + 12 > end) return false;
      if (r16(entry) == 0x0112) {
        orientation = static_cast<int>(r16(entry + 8));
        return false;
      }
    }
    return false;
  });
  return orientation;
}

}  // namespace quillan::image
