/*
 * Builds small PDF files in memory from FixturePage descriptions, and offers file and
 * temporary-folder helpers for tests. buildPdf first reserves object numbers through Writer, so
 * the catalog, page tree, two shared fonts and pages can refer to one another before any body is
 * written. Each page then adds its own content stream and an optional image object. Writer records
 * each object's byte offset as it is appended, and finish builds the cross-reference table and
 * trailer from those offsets. The page helpers only fill in a FixturePage; photoPage takes the
 * image's pixel size from the JPEG itself.
 */
#include "pdf_fixtures.h"

#include "jpeg_info.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace quillan::testing {

namespace fs = std::filesystem;

namespace {

// Prints four decimals, then strips trailing zeros and a bare point: 612 gives "612", 0.5 gives
// "0.5" and 1.23456 gives "1.2346".
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Object numbers are 1-based positions in offsets_. reserve hands out the next number with a zero
// offset, and object or stream must fill it in later, because finish writes every slot into the
// cross-reference table.
class Writer {
 public:
  int reserve() {
    offsets_.push_back(0);
    return static_cast<int>(offsets_.size());
  }
  void object(int id, const std::string& body) {
    // The cross-reference entry must hold the byte position where "N 0 obj" begins.
    offsets_[static_cast<std::size_t>(id - 1)] = out_.size();
    out_ += std::to_string(id) + " 0 obj\n" + body + "\nendobj\n";
  }
  void stream(int id, const std::string& dict, const std::string& data) {
    offsets_[static_cast<std::size_t>(id - 1)] = out_.size();
    // /Length is the exact byte count of data; the newline before endstream is not part of it.
    out_ += std::to_string(id) + " 0 obj\n<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n";
    out_ += data;
    out_ += "\nendstream\nendobj\n";
  }
  std::string finish(int root) {
    const std::size_t xref = out_.size();
    // Object 0 is the free-list head with generation 65535, so the table has one entry more than
    // there are objects. Each entry is exactly 20 bytes: ten digits, space, five digits, space, n,
    // space, newline.
    out_ += "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets_) {
      char line[32];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
      out_ += line;
    }
    // startxref points at the "xref" keyword, whose offset was taken before the table was
    // appended.
    out_ += "trailer\n<< /Size " + std::to_string(offsets_.size() + 1) + " /Root " + std::to_string(root) +
            " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out_;
  }
  Writer() { out_ = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"; }

 private:
  std::string out_;
  std::vector<std::size_t> offsets_;
};

}  // namespace

std::string buildPdf(const std::vector<FixturePage>& pages) {
  Writer w;
  // Catalog, page tree and fonts get numbers 1 to 4, and the pages 5 onwards. All are reserved up
  // front so /Kids can name pages not yet written. With two pages, the pages are 5 and 6; page 1's
  // content is 7 and its image 8, if it has one; page 2's content follows.
  const int catalog = w.reserve();
  const int pagesId = w.reserve();
  const int helvetica = w.reserve();
  const int cjk = w.reserve();
  std::vector<int> pageIds;
  for (std::size_t i = 0; i < pages.size(); ++i) pageIds.push_back(w.reserve());

  w.object(catalog, "<< /Type /Catalog /Pages " + std::to_string(pagesId) + " 0 R >>");
  std::string kids;
  for (int id : pageIds) kids += std::to_string(id) + " 0 R ";
  w.object(pagesId, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  w.object(helvetica, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  // Not embedded: the descriptor carries metrics but no font file, so a reader must substitute a
  // font.
  w.object(cjk,
           "<< /Type /Font /Subtype /Type0 /BaseFont /KozMinPr6N-Regular /Encoding /UniJIS-UCS2-H "
           "/DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont /KozMinPr6N-Regular "
           "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 4 >> "
           "/FontDescriptor << /Type /FontDescriptor /FontName /KozMinPr6N-Regular /Flags 4 "
           "/FontBBox [0 -120 1000 880] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >> "
           "/DW 1000 >>] >>");

  for (std::size_t i = 0; i < pages.size(); ++i) {
    const FixturePage& p = pages[i];
    const int content = w.reserve();
    // Built only from the page's flags. Every page gets a /Font dictionary, empty when neither
    // font is asked for.
    std::string resources = "<< /Font << ";
    if (p.helvetica) resources += "/F1 " + std::to_string(helvetica) + " 0 R ";
    if (p.cjkFont) resources += "/F2 " + std::to_string(cjk) + " 0 R ";
    resources += ">> ";
    // transparentPage's content selects this state with "/GS1 gs".
    if (p.blendMode) resources += "/ExtGState << /GS1 << /Type /ExtGState /BM /Screen >> >> ";
    // An image is added only when imageWidth > 0. A non-empty imageJpeg is stored as it is with
    // DCTDecode; otherwise the RGB samples go in unfiltered, so imageRgb must hold width × height
    // × 3 bytes.
    if (p.imageWidth > 0) {
      const int image = w.reserve();
      const bool jpeg = !p.imageJpeg.empty();
      w.stream(image,
               "/Type /XObject /Subtype /Image /Width " + std::to_string(p.imageWidth) + " /Height " +
                   std::to_string(p.imageHeight) + " /ColorSpace /DeviceRGB /BitsPerComponent 8" +
                   (jpeg ? " /Filter /DCTDecode" : ""),
               jpeg ? p.imageJpeg : std::string(p.imageRgb.begin(), p.imageRgb.end()));
      resources += "/XObject << /Im1 " + std::to_string(image) + " 0 R >> ";
    }
    resources += ">>";
    w.stream(content, "", p.content);
    // With the default size, the MediaBox is [0 0 612 792].
    std::string page = "<< /Type /Page /Parent " + std::to_string(pagesId) + " 0 R /MediaBox [0 0 " + number(p.width) +
                       " " + number(p.height) + "] /Resources " + resources + " /Contents " +
                       std::to_string(content) + " 0 R";
    if (p.transparencyGroup) page += " /Group << /Type /Group /S /Transparency /CS /DeviceRGB >>";
    page += " >>";
    w.object(pageIds[i], page);
  }
  // The catalog becomes the trailer's /Root.
  return w.finish(catalog);
}

FixturePage textPage(double width, double height, const std::string& text) {
  FixturePage p;
  p.width = width;
  p.height = height;
  p.helvetica = true;
  // The baseline sits 36 points from the left and 60 below the top edge; at height 792 that is y =
  // 732.
  p.content = "BT /F1 24 Tf 36 " + number(height - 60) + " Td (" + text + ") Tj ET";
  return p;
}

FixturePage noisePage(double width, double height, int pixelsWide, int pixelsHigh, int amplitude, std::uint32_t seed) {
  FixturePage p;
  p.width = width;
  p.height = height;
  p.imageWidth = pixelsWide;
  p.imageHeight = pixelsHigh;
  p.imageRgb.resize(static_cast<std::size_t>(pixelsWide) * static_cast<std::size_t>(pixelsHigh) * 3);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-amplitude, amplitude);
  // Each sample is 128 plus a uniform value in [-amplitude, amplitude]; amplitude 127 gives
  // 1..255, still within a byte. The generator is seeded from seed, so the same seed gives the
  // same sequence.
  for (std::uint8_t& b : p.imageRgb) b = static_cast<std::uint8_t>(128 + noise(rng));
  // The cm matrix scales the image's unit square to the whole page, however many pixels the image
  // has.
  p.content = "q " + number(width) + " 0 0 " + number(height) + " 0 0 cm /Im1 Do Q";
  return p;
}

FixturePage transparentPage(double width, double height) {
  FixturePage p;
  p.width = width;
  p.height = height;
  p.transparencyGroup = true;
  p.blendMode = true;
  // Red (1 0 0 rg) fills the rectangle from the origin to half the width at full height.
  p.content = "/GS1 gs 1 0 0 rg 0 0 " + number(width / 2) + " " + number(height) + " re f";
  return p;
}

FixturePage cjkPage() {
  FixturePage p;
  p.cjkFont = true;
  // UCS-2 codes of 日本語のテキスト, drawn large near the top left.
  p.content = "BT /F2 48 Tf 36 700 Td <65E5672C8A9E306E30C630AD30B930C8> Tj ET";
  return p;
}

FixturePage photoPage(double width, double height, const std::string& jpeg) {
  // Width and height come from the JPEG's own frame header, so /Width and /Height match the data.
  // A file without start and end markers or a frame header throws here.
  const JpegInfo info = readJpegInfo(jpeg);
  if (!info.valid) throw std::runtime_error("not a JPEG file");
  FixturePage p;
  p.width = width;
  p.height = height;
  p.imageWidth = info.width;
  p.imageHeight = info.height;
  p.imageJpeg = jpeg;
  p.content = "q " + number(width) + " 0 0 " + number(height) + " 0 0 cm /Im1 Do Q";
  return p;
}

fs::path writeFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Failure is detected from the stream state after writing, not at open.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

// A file that cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TempFolder::TempFolder() {
  // The process id separates concurrent test processes and the counter separates folders within
  // one process. Any leftover folder of the same name is emptied first.
  static std::atomic<int> counter{0};
  path_ = fs::temp_directory_path() /
          ("quillan-pdf-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path fixtureFolder() { return fs::path(QUILLAN_PDF_FIXTURES); }

}  // namespace quillan::testing
