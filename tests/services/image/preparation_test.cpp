// Image preparation on real encoded images made here with ImageMagick and libheif's encoder,
// every result read back with libwebp's own command-line tools (dwebp, webpinfo), not with the
// code under test.
#include "services/image/preparation.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "services/image/byte_store.h"
#include "services/image/image_header.h"
#include "services/image/image_service.h"
#include "shell/method_registry.h"
#include "test_helpers.h"

namespace quillan::image {
namespace {

using quillan::testing::TempDir;
using quillan::testing::readText;
using quillan::testing::writeText;

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // Wraps the text in single quotes for /bin/sh. Each embedded quote becomes '\'', which closes
  // the quote, adds an escaped quote and reopens.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line; its standard output, or a test failure.
std::string run(const std::string& command) {
  std::string out;
  // Standard error is discarded; only standard output is captured.
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run " + command);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  // A non-zero status from pclose throws, so a missing tool or a failed conversion stops the test
  // with the command named.
  if (status != 0) throw std::runtime_error("failed (" + std::to_string(status) + "): " + command);
  return out;
}

// ImageMagick's convert: the arguments as they are, the last one the output file.
std::string magick(const std::vector<std::string>& args) {
  std::string cmd = "convert";
  for (const auto& a : args) cmd += " " + shellQuote(a);
  run(cmd);
  // Returns the output path, so a call can be used where the file name is needed.
  return args.back();
}

// A JPEG with an EXIF segment, first after SOI, holding only the orientation tag.
std::string withExifOrientation(const std::string& jpeg, int orientation) {
  std::string tiff = std::string("MM\0\x2a\0\0\0\x08", 8);
  tiff += std::string("\0\x01", 2);                          // one entry
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);        // orientation, SHORT, count 1
  tiff += std::string{'\0', static_cast<char>(orientation), '\0', '\0'};
  tiff += std::string(4, '\0');                              // no next directory
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment length counts its own two bytes but not the marker.
  const std::size_t len = payload.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(len >> 8);
  segment += static_cast<char>(len & 0xFF);
  // The APP1 segment goes right after the two-byte SOI, so it is the first segment.
  return jpeg.substr(0, 2) + segment + payload + jpeg.substr(2);
}

std::uint32_t crc32(const std::string& data) {
  // Reflected CRC-32 as PNG uses it: it starts from all ones and is inverted at the end.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string pngChunk(const std::string& type, const std::string& data) {
  // The PNG chunk CRC covers the type and the data but not the length.
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A PNG whose header claims a size, followed by a few bytes of pixel data and the end.
std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
  // The data after this header holds far fewer pixels than the stated width and height.
  const std::string ihdr = be32(width) + be32(height) + std::string("\x01\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
         pngChunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) + pngChunk("IEND", "");
}

// The JPEG with the size in its frame header (the first SOFn) replaced: a header may claim any
// size, whatever its scans hold.
std::string jpegClaiming(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  // The walk starts after SOI. Each step skips the two marker bytes and the segment's length.
  std::size_t o = 2;
  while (o + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[o]) == 0xFF) {
    const unsigned char marker = static_cast<unsigned char>(jpeg[o + 1]);
    const std::size_t len = (static_cast<unsigned char>(jpeg[o + 2]) << 8) | static_cast<unsigned char>(jpeg[o + 3]);
    // C4, C8 and CC fall in the C0–CF range but are not frame headers, so they are passed over.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // In a frame header the precision byte sits at o + 4, followed by height and then width,
      // each big-endian.
      jpeg[o + 5] = static_cast<char>(height >> 8);
      jpeg[o + 6] = static_cast<char>(height & 0xFF);
      jpeg[o + 7] = static_cast<char>(width >> 8);
      jpeg[o + 8] = static_cast<char>(width & 0xFF);
      return jpeg;
    }
    o += 2 + len;
  }
  // Reached when the segments run out, or when a byte where a marker should start is not 0xFF.
  throw std::runtime_error("no frame header in the JPEG");
}

// JPEG header segments: SOI, a frame header of `sof` kind and `components` components, a scan
// header over `scanComponents` of them, and some entropy-coded bytes.
std::string jpegHeaders(unsigned char sof, int components, int scanComponents) {
  // The frame states 16 × 8 pixels, as the jpegFrame check reads back. The components are numbered
  // from 1.
  std::string frame = std::string("\x08\x00\x08\x00\x10", 5) + static_cast<char>(components);
  for (int c = 1; c <= components; ++c) frame += std::string{static_cast<char>(c), '\x11', '\x00'};
  std::string scan(1, static_cast<char>(scanComponents));
  for (int c = 1; c <= scanComponents; ++c) scan += std::string{static_cast<char>(c), '\x00'};
  scan += std::string("\x00\x3F\x00", 3);
  auto segment = [](unsigned char marker, const std::string& body) {
    const std::size_t len = body.size() + 2;
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(len >> 8), static_cast<char>(len & 0xFF)} + body;
  };
  // Sixteen bytes of entropy-coded data follow the scan header, then EOI.
  return std::string("\xFF\xD8", 2) + segment(sof, frame) + segment(0xDA, scan) + std::string(16, '\x55') +
         std::string("\xFF\xD9", 2);
}

// A HEIF file with a valid file-type box and an empty list of images.
std::string heifWithoutImage() {
  auto box = [](const std::string& type, const std::string& body) {
    // Each box starts with its total size, which includes the 8 bytes of size and type.
    return be32(static_cast<std::uint32_t>(8 + body.size())) + type + body;
  };
  // A full box puts four bytes of version and flags before its body.
  auto full = [&](const std::string& type, const std::string& body) { return box(type, std::string(4, '\0') + body); };
  const std::string ftyp = box("ftyp", std::string("heic") + std::string(4, '\0') + "mif1heic");
  const std::string hdlr = full("hdlr", std::string(4, '\0') + "pict" + std::string(12, '\0') + std::string(1, '\0'));
  const std::string pitm = full("pitm", std::string("\0\x01", 2));
  const std::string iinf = full("iinf", std::string("\0\0", 2));
  const std::string iloc = full("iloc", std::string("\x44\x00\x00\x00", 4));
  const std::string iprp = box("iprp", box("ipco", "") + full("ipma", std::string(4, '\0')));
  return ftyp + full("meta", hdlr + pitm + iloc + iinf + iprp);
}

// A WebP read back by libwebp's own tools.
struct WebPFacts {
  int width = 0;
  int height = 0;
  bool hasAlphaChunk = false;
  bool hasExifChunk = false;
  std::vector<unsigned char> rgba;  // decoded by dwebp
  std::array<int, 4> px(int x, int y) const {
    // Four bytes per pixel, in rows of width pixels.
    const std::size_t o = (std::size_t(y) * width + x) * 4;
    return {rgba[o], rgba[o + 1], rgba[o + 2], rgba[o + 3]};
  }
};

WebPFacts readWebP(const TempDir& dir, const std::string& bytes) {
  const std::string file = dir / "out.webp";
  const std::string pam = dir / "out.pam";
  writeText(file, bytes);
  WebPFacts f;
  const std::string info = run("webpinfo " + shellQuote(file));
  // Which chunks are present is read from webpinfo's listing, not from the prepared bytes.
  f.hasAlphaChunk = info.find("Chunk ALPH") != std::string::npos;
  f.hasExifChunk = info.find("Chunk EXIF") != std::string::npos;
  run("dwebp -quiet -pam " + shellQuote(file) + " -o " + shellQuote(pam));
  const std::string data = readText(pam);
  const std::size_t end = data.find("ENDHDR\n");
  if (end == std::string::npos) throw std::runtime_error("dwebp gave no PAM header");
  std::sscanf(data.substr(data.find("WIDTH")).c_str(), "WIDTH %d", &f.width);
  std::sscanf(data.substr(data.find("HEIGHT")).c_str(), "HEIGHT %d", &f.height);
  // "ENDHDR\n" is 7 characters long, so the pixels start at end + 7.
  f.rgba.assign(data.begin() + static_cast<std::ptrdiff_t>(end + 7), data.end());
  // A pixel count that does not match width × height × 4 means the output was cut short.
  if (f.rgba.size() != std::size_t(f.width) * f.height * 4) throw std::runtime_error("dwebp gave short pixels");
  return f;
}

// Prepares a file the way the service does: read whole, then prepared under its path.
PreparedImage prepareFile(const std::string& path) { return prepareImageBytes(path, readText(path)); }

// Returns the NativeError text, or "(no error)" when nothing was thrown. Exceptions of other types
// pass through.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const NativeError& e) {
    return e.what();
  }
  return "(no error)";
}

class Preparation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The source images are made once and shared by every test in the suite. dir_ is a static
    // pointer so the directory lasts across those tests.
    dir_ = new TempDir();
    const TempDir& d = *dir_;
    magick({"-size", "4000x3000", "gradient:navy-orange", "-quality", "85", d / "photo.jpg"});
    magick({"-size", "1000x800", "gradient:white-green", d / "medium.png"});
    magick({"-size", "3000x3000", "gradient:red-blue", "-quality", "85", d / "square.jpg"});
    magick({"-size", "3000x2000", "gradient:red-blue", "-quality", "85", d / "wide.jpg"});
    magick({"-size", "900x700", "gradient:yellow-purple", d / "picture.bmp"});
    magick({"-size", "2600x1000", "gradient:orange-teal", "-quality", "90", d / "banner.webp"});
    // Stored landscape, a red block at the stored top-left corner.
    magick({"-size", "80x60", "xc:white", "-fill", "red", "-draw", "rectangle 0,0 23,23", "-quality", "95",
            d / "stored.jpg"});
    magick({"-size", "200x100", "xc:none", "-fill", "blue", "-draw", "rectangle 0,0 99,99", "PNG32:" + (d / "alpha.png")});
    magick({"-size", "200x100", "xc:none", "-fill", "blue", "-draw", "rectangle 0,0 99,99", "-define",
            "webp:lossless=true", d / "alpha.webp"});
    magick({"-size", "640x480", "gradient:yellow-purple", "PNG24:" + (d / "heic-source.png")});
    // The HEIC is encoded from a 640 × 480 PNG, the size the HEIC test expects back.
    run("heif-enc -q 80 -o " + shellQuote(d / "IMG_0042.HEIC") + " " + shellQuote(d / "heic-source.png"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static const TempDir& dir() { return *dir_; }
  static std::string f(const std::string& name) { return *dir_ / name; }

  static TempDir* dir_;
};
TempDir* Preparation::dir_ = nullptr;

TEST(PreparationSizes, AreaRuleThenLongestSideCutDownToWholePixels) {
  struct Case {
    std::int64_t w, h;
    Size expected;
  } cases[] = {
      {4000, 3000, {2048, 1536}}, {3000, 2000, {2048, 1365}}, {3000, 3000, {2048, 2048}},
      {1000, 800, {1000, 800}},   {2048, 2048, {2048, 2048}}, {2049, 10, {2048, 9}},
      {1, 5000, {1, 2048}},       {100000, 100000, {2048, 2048}}, {40000, 10000, {2048, 512}},
      {1, 1, {1, 1}},
  };
  for (const Case& c : cases) {
    // Both sides scale with the longest side brought to 2048 and are cut down. For example, 3000 ×
    // 2000 gives 2000 × 2048 / 3000 = 1365.33, so 1365, and 1 × 5000 keeps its width of 1.
    EXPECT_EQ(workingSize(c.w, c.h), c.expected) << c.w << " x " << c.h;
  }
  // Each side is multiplied by 0.95 and cut down: 2048 → 1945.6 → 1945 and 1536 → 1459.2 → 1459.
  // {1, 1} shows a side never drops below 1.
  EXPECT_EQ(reducedSize({2048, 1536}), (Size{1945, 1459}));
  EXPECT_EQ(reducedSize({1, 1}), (Size{1, 1}));
}

TEST(PreparationSizes, JpegDecodesAtTheSmallestScaleThatCoversTheTarget) {
  // Scales go in eighths. 4000 at 4/8 would be 2000, under 2048, so 5/8 is used, giving 2500 ×
  // 1875.
  EXPECT_EQ(jpegDecodeSize({4000, 3000}, {2048, 1536}), (Size{2500, 1875}));
  EXPECT_EQ(jpegDecodeSize({4032, 3024}, {2048, 1536}), (Size{2520, 1890}));
  // 16384 / 8 = 2048 exactly, so the smallest scale, 1/8, already covers the target.
  EXPECT_EQ(jpegDecodeSize({16384, 12288}, {2048, 1536}), (Size{2048, 1536}));
  EXPECT_EQ(jpegDecodeSize({1600, 1200}, {1600, 1200}), (Size{1600, 1200}));
  // At 1/8, 65000 still gives 8125, above 2048, because no smaller scale exists.
  EXPECT_EQ(jpegDecodeSize({65000, 65000}, {2048, 2048}), (Size{8125, 8125}));
}

TEST(PreparationNames, HeicNamesBecomeJpgAndOthersKeepTheirs) {
  struct Case {
    const char* path;
    const char* name;
    const char* type;
  } cases[] = {
      {"/p/IMG_0042.HEIC", "IMG_0042.jpg", "image/heic"}, {"C:\\x\\a.heif", "a.jpg", "image/heif"},
      {"/p/a.heic.heic", "a.heic.jpg", "image/heic"},    {"C:\\x\\scan.png", "scan.png", "image/png"},
      {"/p/photo.JPG", "photo.JPG", "image/jpeg"},       {"/p/b.tar.gz", "b.tar.gz", "application/octet-stream"},
      {"/dir.png/noext", "noext", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    // Only the last extension of the last path part counts: a.heic.heic keeps its first .heic, and
    // a dot in a folder name gives no extension.
    EXPECT_EQ(preparedName(c.path), c.name) << c.path;
    EXPECT_EQ(mimeTypeForPath(c.path), c.type) << c.path;
  }
  // A HEIC MIME type alone marks the file as HEIC. A .jpg name with image/jpeg does not, even with
  // .heic earlier in the name.
  EXPECT_TRUE(isHeicImage("a.jpg", "image/heic-sequence"));
  EXPECT_FALSE(isHeicImage("IMG.heic.jpg", "image/jpeg"));
}

TEST_F(Preparation, SizesOfRealImagesAsAnIndependentDecoderReadsThem) {
  struct Case {
    const char* file;
    int width, height;
  } cases[] = {
      {"photo.jpg", 2048, 1536}, {"medium.png", 1000, 800}, {"square.jpg", 2048, 2048},
      {"wide.jpg", 2048, 1365},  {"picture.bmp", 900, 700}, {"banner.webp", 2048, 787},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const PreparedImage p = prepareFile(f(c.file));
    EXPECT_EQ(p.name, c.file);
    EXPECT_EQ(p.type, "image/webp");
    EXPECT_EQ(p.bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(p.bytes.substr(8, 4), "WEBP");
    const WebPFacts facts = readWebP(dir(), p.bytes);
    EXPECT_EQ(facts.width, c.width);
    EXPECT_EQ(facts.height, c.height);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    // Opaque sources carry neither EXIF nor an alpha chunk into the result.
    EXPECT_FALSE(facts.hasExifChunk);
    EXPECT_FALSE(facts.hasAlphaChunk);
    ASSERT_FALSE(p.encodes.empty());
    // The first encoding is at quality 1.0 and at the working size.
    EXPECT_EQ(p.encodes[0].quality, 1.0);
    EXPECT_EQ(p.encodes[0].width, c.width);
    // Up to ten reductions are tried. The result must be no larger than the source file only when
    // fewer than eleven encodings were made.
    if (p.encodes.size() < 11) EXPECT_LE(p.bytes.size(), readText(f(c.file)).size());
  }
}

TEST_F(Preparation, EveryExifOrientationLeavesTheImageUprightWithoutExif) {
  const std::string stored = readText(f("stored.jpg"));
  // Where the stored top-left block ends up once upright.
  enum Corner { TopLeft, TopRight, BottomRight, BottomLeft };
  // Indexed by orientation value. Index 0 is unused, so the array has nine entries.
  const Corner corners[] = {TopLeft, TopLeft, TopRight, BottomRight, BottomLeft, TopLeft, TopRight, BottomRight, BottomLeft};
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    writeText(f("oriented.jpg"), withExifOrientation(stored, o));
    // The test's own EXIF must read back correctly before preparation is judged.
    ASSERT_EQ(jpegExifOrientation(withExifOrientation(stored, o)), o);
    const PreparedImage p = prepareFile(f("oriented.jpg"));
    const WebPFacts facts = readWebP(dir(), p.bytes);
    // Orientations 5 to 8 turn the image a quarter, so 80 × 60 becomes 60 × 80.
    const bool sideways = o >= 5;
    EXPECT_EQ(facts.width, sideways ? 60 : 80);
    EXPECT_EQ(facts.height, sideways ? 80 : 60);
    EXPECT_FALSE(facts.hasExifChunk);
    EXPECT_EQ(p.bytes.find("Exif"), std::string::npos);
    const int w = facts.width, h = facts.height;
    // The sample points sit 6 pixels in from each corner, inside the 24-pixel block and away from
    // the edges.
    const std::pair<int, int> at[] = {{6, 6}, {w - 7, 6}, {w - 7, h - 7}, {6, h - 7}};
    for (int c = 0; c < 4; ++c) {
      const auto px = facts.px(at[c].first, at[c].second);
      if (c == corners[o]) {
        // Red means a strong red channel and weak green and blue.
        EXPECT_GT(px[0], 180) << "corner " << c;
        EXPECT_LT(px[1] + px[2], 120) << "corner " << c;
      } else {
        EXPECT_GT(px[1], 180) << "corner " << c;  // white
      }
    }
  }
  // The same bytes named as a PNG are not JPEG input: no orientation is applied.
  writeText(f("oriented-as.png"), withExifOrientation(stored, 6));
  const WebPFacts asPng = readWebP(dir(), prepareFile(f("oriented-as.png")).bytes);
  // With the .png name the EXIF is not applied, so the stored 80-pixel width stays.
  EXPECT_EQ(asPng.width, 80);
}

TEST_F(Preparation, TransparencySurvivesFromPngAndWebP) {
  for (const char* file : {"alpha.png", "alpha.webp"}) {
    SCOPED_TRACE(file);
    const PreparedImage p = prepareFile(f(file));
    const WebPFacts facts = readWebP(dir(), p.bytes);
    EXPECT_TRUE(facts.hasAlphaChunk);
    // x = 10 lies in the opaque blue left half and x = 190 in the transparent right half.
    EXPECT_EQ(facts.px(10, 50)[3], 255);
    EXPECT_EQ(facts.px(190, 50)[3], 0);
    EXPECT_GT(facts.px(10, 50)[2], 200);  // the blue half stays blue, nothing painted behind it
  }
}

TEST_F(Preparation, AnImageWhoseWebPIsLargerThanItsSourceFallsInQualityAtTheSameSize) {
  // This fine pattern is expected to come out larger as WebP than as PNG at every quality tried.
  magick({"-size", "256x256", "pattern:gray50", f("checks.png")});
  const std::size_t input = readText(f("checks.png")).size();
  const PreparedImage p = prepareFile(f("checks.png"));
  ASSERT_GT(p.encodes.size(), 1u);
  ASSERT_LE(p.encodes.size(), 11u);
  for (std::size_t i = 0; i < p.encodes.size(); ++i) {
    EXPECT_EQ(p.encodes[i].width, 256);
    EXPECT_EQ(p.encodes[i].height, 256);
    // Step i uses quality 0.95^i while the size stays 256 × 256. The output is over the source
    // size, not over the size ceiling, so only quality falls.
    EXPECT_NEAR(p.encodes[i].quality, std::pow(0.95, double(i)), 1e-12);
  }
  for (std::size_t i = 0; i + 1 < p.encodes.size(); ++i) EXPECT_GT(p.encodes[i].size, input) << i;
  // It ends at the first result that is small enough, or after ten reductions with the last one.
  if (p.encodes.size() < 11) EXPECT_LE(p.bytes.size(), input);
  EXPECT_EQ(p.bytes.size(), p.encodes.back().size);
  const WebPFacts facts = readWebP(dir(), p.bytes);
  EXPECT_EQ(facts.width, 256);
}

TEST_F(Preparation, AnImageOverTheCeilingShrinksByFivePercentASideEachStep) {
  // Random noise at 2048 × 2048 encodes above kMaxOutputBytes at full size.
  magick({"-size", "2048x2048", "xc:", "+noise", "Random", "PNG24:" + f("noise.png")});
  const PreparedImage p = prepareFile(f("noise.png"));
  ASSERT_GT(p.encodes.size(), 1u);
  ASSERT_LE(p.encodes.size(), 11u);
  EXPECT_EQ(p.encodes[0].width, 2048);
  EXPECT_GT(p.encodes[0].size, kMaxOutputBytes);
  for (std::size_t i = 1; i < p.encodes.size(); ++i) {
    // On every step both the sides and the quality shrink: each side becomes int(previous × 0.95),
    // and the quality becomes 0.95^i.
    EXPECT_EQ(p.encodes[i].width, int(p.encodes[i - 1].width * 0.95));
    EXPECT_EQ(p.encodes[i].height, int(p.encodes[i - 1].height * 0.95));
    EXPECT_NEAR(p.encodes[i].quality, std::pow(0.95, double(i)), 1e-12);
  }
  for (std::size_t i = 0; i + 1 < p.encodes.size(); ++i) EXPECT_GT(p.encodes[i].size, kMaxOutputBytes) << i;
  // Unlike the quality-only case, the last result must fit under the ceiling.
  EXPECT_LE(p.bytes.size(), kMaxOutputBytes);
  const WebPFacts facts = readWebP(dir(), p.bytes);
  EXPECT_EQ(facts.width, p.encodes.back().width);
  EXPECT_EQ(facts.height, p.encodes.back().height);
}

TEST_F(Preparation, HeicIsConvertedToJpegAndSentUnderAJpgName) {
  const std::string heic = readText(f("IMG_0042.HEIC"));
  const std::string jpeg = convertHeicToJpeg(heic);
  EXPECT_EQ(sniffImageKind(jpeg), ImageKind::Jpeg);
  // The converted JPEG carries no orientation, which jpegExifOrientation reports as -1.
  EXPECT_EQ(jpegExifOrientation(jpeg), -1);
  const PreparedImage p = prepareFile(f("IMG_0042.HEIC"));
  EXPECT_EQ(p.name, "IMG_0042.jpg");
  EXPECT_EQ(p.type, "image/webp");
  const WebPFacts facts = readWebP(dir(), p.bytes);
  EXPECT_EQ(facts.width, 640);
  EXPECT_EQ(facts.height, 480);
  EXPECT_FALSE(facts.hasAlphaChunk);
  // Held against the converted JPEG, not against the HEIC file.
  if (p.encodes.size() < 11) EXPECT_LE(p.bytes.size(), jpeg.size());
  for (std::size_t i = 0; i + 1 < p.encodes.size(); ++i) EXPECT_GT(p.encodes[i].size, jpeg.size());
}

TEST_F(Preparation, BadInputFailsWithAReason) {
  const std::string photo = readText(f("photo.jpg"));
  writeText(f("zero.jpg"), "");
  // A cut in the scan data and a cut inside the headers give different errors.
  writeText(f("cut.jpg"), photo.substr(0, photo.size() / 2));
  writeText(f("cut-header.jpg"), photo.substr(0, 200));
  writeText(f("text.png"), "this is not an image\n");
  writeText(f("huge.png"), pngClaiming(100000, 100000));
  writeText(f("empty.heic"), heifWithoutImage());
  writeText(f("not-heic.heic"), "plain text\n");
  const std::string heic = readText(f("IMG_0042.HEIC"));
  writeText(f("cut.heic"), heic.substr(0, heic.size() / 2));
  // PNG bytes under a .gif name.
  writeText(f("animation.gif"), readText(f("medium.png")));
  // HEIC bytes under a .jpg name are refused with a reason, not decoded.
  writeText(f("really-heic.jpg"), readText(f("IMG_0042.HEIC")));
  struct Case {
    const char* file;
    const char* error;  // exact, or the start of the text when it ends in "..."
  } cases[] = {
      {"zero.jpg", "Image source returned no data"},
      {"cut.jpg", "the image could not be decoded: the JPEG file is cut short"},
      {"cut-header.jpg", "the image could not be decoded: ..."},
      {"text.png", "the image could not be decoded: it is not a JPEG, PNG, WebP or BMP image"},
      {"huge.png", "image too large to decode: 100000 \xC3\x97 100000 pixels (at most 100 megapixels are decoded)"},
      {"empty.heic", "HEIC file ..."},
      {"not-heic.heic", "HEIC file could not be read: ..."},
      {"cut.heic", "HEIC ..."},
      {"animation.gif", "The file given is not an image"},
      {"really-heic.jpg",
       "the image could not be decoded: the file holds a HEIC/HEIF image but its name does not end in .heic or .heif"},
  };
  for (const Case& c : cases) {
    const std::string error = errorOf([&] { prepareFile(f(c.file)); });
    const std::string want = c.error;
    // No error message may contain a line break.
    EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << c.file << ": " << error;
    // A wanted text ending in "..." is a strict prefix, so the error must say more than that
    // prefix.
    if (want.size() > 3 && want.substr(want.size() - 3) == "...") {
      EXPECT_EQ(error.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << c.file << ": " << error;
      EXPECT_GT(error.size(), want.size() - 3) << c.file;
    } else {
      EXPECT_EQ(error, want) << c.file;
    }
  }
}

TEST(PreparationHeaders, StatedSizesAndKinds) {
  const std::string png = pngClaiming(100000, 70000);
  EXPECT_EQ(sniffImageKind(png), ImageKind::Png);
  ASSERT_TRUE(pngHeaderSize(png).has_value());
  EXPECT_EQ(pngHeaderSize(png)->width, 100000);
  EXPECT_EQ(pngHeaderSize(png)->height, 70000);
  // 20 bytes end right after the width: 8 for the signature, 8 for the chunk length and type, and
  // 4 for the width. No height can be read.
  EXPECT_FALSE(pngHeaderSize(png.substr(0, 20)).has_value());
  EXPECT_EQ(sniffImageKind(heifWithoutImage()), ImageKind::Heif);
  EXPECT_EQ(sniffImageKind("hello"), ImageKind::Unknown);
  std::string bmp = "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4) + std::string("\x10\0\0\0", 4) +
                    std::string("\xF0\xFF\xFF\xFF", 4);
  ASSERT_TRUE(bmpHeaderSize(bmp).has_value());
  EXPECT_EQ(bmpHeaderSize(bmp)->width, 16);
  EXPECT_EQ(bmpHeaderSize(bmp)->height, 16);  // stored top-down
  // Cut or malformed EXIF never reads past the end.
  const std::string exif = withExifOrientation(std::string("\xFF\xD8\xFF\xD9", 4), 6);
  // Every prefix of the EXIF JPEG is parsed, from 0 bytes up, and none may throw.
  for (std::size_t n = 0; n < exif.size(); ++n) EXPECT_NO_THROW(jpegExifOrientation(exif.substr(0, n)));
  EXPECT_EQ(jpegExifOrientation(exif), 6);
}

// Which JPEGs a decoder keeps whole in memory, whatever scale it decodes at.
TEST(PreparationHeaders, ProgressiveAndMultiScanJpegsAreRecognised) {
  struct Case {
    const char* what;
    std::string bytes;
    // true means the decoder keeps coefficients for the whole image in memory.
    bool whole;
  } cases[] = {
      {"baseline, one scan", jpegHeaders(0xC0, 3, 3), false},
      {"extended sequential, one scan", jpegHeaders(0xC1, 3, 3), false},
      {"arithmetic sequential, one scan", jpegHeaders(0xC9, 3, 3), false},
      {"grey baseline", jpegHeaders(0xC0, 1, 1), false},
      {"progressive", jpegHeaders(0xC2, 3, 1), true},
      {"progressive with every component in its first scan", jpegHeaders(0xC2, 3, 3), true},
      {"arithmetic progressive", jpegHeaders(0xCA, 3, 3), true},
      {"baseline in several scans", jpegHeaders(0xC0, 3, 1), true},
      {"lossless", jpegHeaders(0xC3, 3, 3), true},
      {"hierarchical", jpegHeaders(0xC5, 3, 3), true},
      {"no scan header", jpegHeaders(0xC0, 3, 3).substr(0, 21), true},
      {"no frame header", std::string("\xFF\xD8\xFF\xD9", 4), true},
  };
  // Only single-scan sequential frames count as not whole. Progressive, lossless and hierarchical
  // frames count as whole, and so do a first scan covering fewer components than the frame and a
  // missing header.
  for (const auto& c : cases) EXPECT_EQ(jpegDecodesWholeImage(c.bytes), c.whole) << c.what;
  const auto frame = jpegFrame(jpegHeaders(0xC2, 3, 1));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->marker, 0xC2);
  EXPECT_TRUE(frame->progressive);
  EXPECT_EQ(frame->size.width, 16);
  EXPECT_EQ(frame->size.height, 8);
  EXPECT_EQ(frame->components, 3);
  EXPECT_EQ(frame->firstScanComponents, 1);
  // A cut header never reads past the end.
  const std::string whole = jpegHeaders(0xC2, 3, 1);
  for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_NO_THROW(jpegDecodesWholeImage(whole.substr(0, n)));
}

long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is the process's high-water mark, in KiB on Linux. It never falls, so a difference
  // shows only growth above the earlier peak.
  return usage.ru_maxrss;
}

// A progressive JPEG of a couple of kilobytes whose header claims 65,500 × 65,500 pixels: even at
// 1/8 scale the decoder would keep every coefficient of the full image (above 12 GB). It is
// refused from its header, with the limit in the message, and the process's peak memory stays
// where it was.
TEST_F(Preparation, AProgressiveJpegClaimingAHugeSizeIsRefusedWithoutTakingMemory) {
  magick({"-size", "64x64", "gradient:navy-orange", "-interlace", "JPEG", "-quality", "80", f("small-progressive.jpg")});
  const std::string progressive = readText(f("small-progressive.jpg"));
  ASSERT_TRUE(jpegFrame(progressive).has_value());
  ASSERT_TRUE(jpegFrame(progressive)->progressive);
  // Only the frame header changes, so the file stays a few kilobytes.
  const std::string huge = jpegClaiming(progressive, 65500, 65500);
  EXPECT_LT(huge.size(), 8192u);

  const long before = peakResidentKiB();
  const std::string error = errorOf([&] { prepareImageBytes("huge.jpg", huge); });
  const long grownMiB = (peakResidentKiB() - before) / 1024;
  RecordProperty("peak_growth_mib", static_cast<int>(grownMiB));
  EXPECT_EQ(error, "image too large to decode: 65500 \xC3\x97 65500 pixels (at most 100 megapixels are decoded)");
  // A growth under 32 MiB shows that no buffer sized for the stated image was taken.
  EXPECT_LT(grownMiB, 32) << "the peak grew by " << grownMiB << " MiB";

  // A progressive photo of an ordinary size is not refused for its size.
  EXPECT_EQ(errorOf([&] { prepareImageBytes("photo.jpg", jpegClaiming(progressive, 4000, 3000)); }).find("too large"),
            std::string::npos);
  // The unaltered small progressive JPEG prepares without error.
  EXPECT_EQ(errorOf([&] { prepareImageBytes("small.jpg", progressive); }), "(no error)");
}

TEST(SerialGate, LetsCallersThroughOneAtATimeInArrivalOrder) {
  SerialGate gate;
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> inside{0}, maxInside{0};
  auto worker = [&](int id) {
    // enter returns a turn that holds the gate until the turn is destroyed.
    auto turn = gate.enter();
    // inside counts the threads between entering and leaving; a maxInside above 1 would show
    // overlap.
    const int now = ++inside;
    maxInside = std::max(maxInside.load(), now);
    {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inside;
  };
  std::vector<std::thread> threads;
  {
    auto first = gate.enter();  // holds the gate while the others line up
    for (int i = 0; i < 5; ++i) {
      // queued counts the holder and every waiting thread, so waiting for i + 2 lets worker i line
      // up before the next one starts, fixing the arrival order.
      threads.emplace_back(worker, i);
      while (gate.queued() < std::uint64_t(i) + 2) std::this_thread::yield();
    }
  }
  // The inner block has ended, which destroyed first and let the queue through.
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(maxInside.load(), 1);
}

TEST_F(Preparation, TheServicePreparesOneAtATimeInCallOrderAndAFailureBlocksNothing) {
  ByteStore store;
  std::mutex m;
  std::vector<std::string> reads;
  std::atomic<bool> releaseFirst{false};
  std::atomic<int> reading{0}, maxReading{0};
  ImageService service(
      [&](const std::string& path) -> std::string {
        const int now = ++reading;
        maxReading = std::max(maxReading.load(), now);
        {
          std::lock_guard<std::mutex> lock(m);
          reads.push_back(path);
        }
        if (path == f("vanished.jpg")) {
          while (!releaseFirst) std::this_thread::yield();
          --reading;
          // Thrown after the release, so the first call fails while the other two are waiting.
          throw NativeError("open " + path + ": no such file or directory");
        }
        std::string bytes = readText(path);
        --reading;
        return bytes;
      },
      store);
  MethodRegistry registry;
  registerImageService(registry, service);
  // Methods are invoked by fnv1a32 of their qualified name.
  const std::uint32_t prepareId = fnv1a32("main.ImageService.PrepareImage");

  const std::vector<std::string> paths = {f("vanished.jpg"), f("alpha.png"), f("IMG_0042.HEIC")};
  std::vector<std::string> outcomes(paths.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        // invoke takes the arguments as the text of a JSON array.
        outcomes[i] = registry.invoke(prepareId, Json::array({paths[i]}).dump()).dump();
      } catch (const NativeError& e) {
        outcomes[i] = std::string("failed: ") + e.what();
      }
    });
    while (service.queued() < i + 1) std::this_thread::yield();
  }
  // Only now may the first read finish, with both other calls waiting behind it.
  releaseFirst = true;
  for (auto& t : threads) t.join();
  // Reads follow the call order and never overlap, and the failing first call does not stop the
  // next two.
  EXPECT_EQ(reads, paths);
  EXPECT_EQ(maxReading.load(), 1);
  EXPECT_EQ(outcomes[0], "failed: open " + paths[0] + ": no such file or directory");
  const Json png = Json::parse(outcomes[1]);
  EXPECT_EQ(png["name"], "alpha.png");
  EXPECT_EQ(png["type"], "image/webp");
  EXPECT_EQ(png["width"], 200);
  EXPECT_EQ(png["height"], 100);
  const Json heic = Json::parse(outcomes[2]);
  EXPECT_EQ(heic["name"], "IMG_0042.jpg");
  EXPECT_EQ(heic["size"].get<std::size_t>(), store.get(heic["handle"].get<std::string>())->size());
  EXPECT_EQ(store.get(heic["handle"].get<std::string>())->substr(8, 4), "WEBP");
  // The failed call stored nothing, so two entries remain.
  EXPECT_EQ(store.heldCount(), 2u);

  // Releasing one handle, an unknown one (no error) and then all of them.
  EXPECT_TRUE(registry.invoke(fnv1a32("main.ImageService.ReleaseHandle"), Json::array({png["handle"]}).dump()).is_null());
  // Releasing an unknown handle raises no error.
  EXPECT_NO_THROW(registry.invoke(fnv1a32("main.ImageService.ReleaseHandle"), R"(["h-unknown"])"));
  EXPECT_EQ(store.heldCount(), 1u);
  EXPECT_TRUE(registry.invoke(fnv1a32("main.ImageService.ReleaseAllHandles"), "[]").is_null());
  EXPECT_EQ(store.heldCount(), 0u);
}

}  // namespace
}  // namespace quillan::image
