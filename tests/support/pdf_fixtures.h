// Small PDFs written by the tests themselves, so every fixture states what it contains.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillan::testing {

// One page of a generated PDF.
struct FixturePage {
  double width = 612;   // points
  double height = 792;  // points
  std::string content;  // content stream
  bool transparencyGroup = false;
  bool blendMode = false;   // an ExtGState /GS1 with a blend mode (the page then needs an alpha background)
  bool helvetica = false;   // a non-embedded Helvetica as /F1
  bool cjkFont = false;     // a non-embedded CJK font (Identity-H) as /F2
  // An optional image as /Im1 of imageWidth x imageHeight pixels: raw RGB samples (3 bytes per
  // pixel), or, when imageJpeg is set, that JPEG file as it is (DCTDecode).
  int imageWidth = 0;
  int imageHeight = 0;
  std::vector<std::uint8_t> imageRgb;
  std::string imageJpeg;
};

// The bytes of a PDF with these pages.
std::string buildPdf(const std::vector<FixturePage>& pages);

// A page that shows `text` in Helvetica at the top left.
FixturePage textPage(double width, double height, const std::string& text);

// A page entirely covered by an image of uniform noise around mid-grey (`amplitude` 0..127).
FixturePage noisePage(double width, double height, int pixelsWide, int pixelsHigh, int amplitude, std::uint32_t seed);

// A page that reports transparency (it paints with a blend mode): red on its left half, nothing
// on the rest.
FixturePage transparentPage(double width, double height);

// A page with "日本語のテキスト" in a CJK font the file does not embed.
FixturePage cjkPage();

// A page entirely covered by a JPEG photograph (as a scanner makes them). Throws
// std::runtime_error when `jpeg` is not a JPEG file.
FixturePage photoPage(double width, double height, const std::string& jpeg);

// Writes bytes to a file (creating folders), returns the path.
std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// A fresh empty folder under the system temporary folder, removed by the destructor.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The folder of committed fixtures.
std::filesystem::path fixtureFolder();

}  // namespace quillan::testing
