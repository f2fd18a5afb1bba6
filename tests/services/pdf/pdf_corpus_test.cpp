// A few hundred damaged PDFs, every page of each rendered through PDFService as the page would:
// no crash, no file that runs past its time limit, no engine left out of the pool, and memory
// that stays flat once every kind of damage has been seen once.
//
// The files are made here, deterministically, from the shared fixture writer: sound documents
// first, then each damaged by truncation, flipped bits, garbage runs, cut and doubled spans,
// numbers and names swapped for hostile ones, and by hand-made faults in the cross-reference
// table, the streams, the page sizes and the nesting of objects.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "pdf_engine.h"
#include "pdf_fixtures.h"
#include "services/pdf/pdf_service.h"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillan::testing::buildPdf;
using quillan::testing::FixturePage;
using quillan::testing::TempFolder;
using quillan::testing::writeFile;

// A file that takes longer than this (all its pages) counts as a hang.
// (With the slow sample included, the engine's own call limit decides instead.)
const auto kFileLimit = std::getenv("QUILLAN_PDF_CORPUS_SLOW") ? std::chrono::seconds(180) : std::chrono::seconds(20);
// Pages beyond this many in one file are not rendered (a forged page count must not turn the
// run into a benchmark); the sound documents have far fewer.
constexpr int kPageCap = 256;

struct Sample {
  // The damage kind; `add` prefixes it to `name`, so the name alone says which damage a failing
  // message is about.
  std::string kind;  // the damage, for the warm-up (one of each) and for messages
  std::string name;
  std::string bytes;
};

// ---- the sound documents -------------------------------------------------------------------------

FixturePage smallCjkPage() {
  FixturePage p;
  p.width = 300;
  p.height = 200;
  p.cjkFont = true;
  // Draws a hex-encoded string in the CJK font F2 at size 24, near the top left of the 300 by 200
  // page.
  p.content = "BT /F2 24 Tf 20 150 Td <65E5672C8A9E306E30C630AD30B930C8> Tj ET";
  return p;
}

FixturePage linesPage() {
  // Twelve more text lines follow, at y = 240, 222, ... down to 42 (240 − 11·18), inside the
  // 300-point page.
  FixturePage p = quillan::testing::textPage(300, 300, "lines");
  for (int i = 0; i < 12; ++i) {
    p.content += " BT /F1 10 Tf 20 " + std::to_string(240 - i * 18) + " Td (line " + std::to_string(i) +
                 " of a page with text) Tj ET";
  }
  // Adds a blue two-point diagonal stroke and a grey filled square, wrapped in q/Q so the grey
  // fill does not leak into later drawing.
  p.content += " 0 0 1 RG 2 w 10 10 m 290 290 l S q 0.5 g 50 50 100 100 re f Q";
  return p;
}

// The first document is also the base for every cross-reference, trailer and header fault below,
// and for the final reopen in the test.
std::vector<std::string> soundDocuments() {
  using namespace quillan::testing;
  return {
      buildPdf({textPage(300, 200, "alpha"), transparentPage(150, 150), noisePage(200, 200, 48, 48, 60, 7)}),
      buildPdf({smallCjkPage(), linesPage()}),
      buildPdf({noisePage(240, 180, 96, 72, 90, 3)}),
  };
}

// ---- damage ---------------------------------------------------------------------------------------

std::string deflate(const std::string& data) {
  // compressBound gives zlib's worst-case output size; compress2 then writes the real size back
  // into `size`, and the resize trims to it.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

// Positions of the numbers (optionally signed, with a fraction) and of the names in a file.
struct Tokens {
  std::vector<std::pair<std::size_t, std::size_t>> numbers;
  std::vector<std::pair<std::size_t, std::size_t>> names;
};

// Scans the whole file, stream bytes included, so a swap can land in content or binary data as
// well as in the object structure.
Tokens tokensOf(const std::string& s) {
  Tokens t;
  auto isDelim = [](char c) { return std::string_view("()<>[]{}/% \r\n\t").find(c) != std::string_view::npos; };
  for (std::size_t i = 0; i < s.size();) {
    // A number starts at a digit, or at '-' or '.' followed by a digit, and only after a
    // delimiter. "F1" inside a name or "abc12" is not taken, while "/Length 17" yields the name
    // (0, 7) and the number (8, 2).
    const bool startsNumber = (s[i] >= '0' && s[i] <= '9') || ((s[i] == '-' || s[i] == '.') && i + 1 < s.size() &&
                                                                s[i + 1] >= '0' && s[i + 1] <= '9');
    if (s[i] == '/') {
      std::size_t j = i + 1;
      while (j < s.size() && !isDelim(s[j])) ++j;
      // A lone "/" followed by a delimiter is skipped, so each recorded name has at least one
      // character after the slash.
      if (j > i + 1) t.names.emplace_back(i, j - i);
      i = j;
    } else if (startsNumber && (i == 0 || isDelim(s[i - 1]))) {
      std::size_t j = i + 1;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
      t.numbers.emplace_back(i, j - i);
      i = j;
    } else {
      ++i;
    }
  }
  return t;
}

// A page tree around `pageExtras` and `extraObjects`, written by hand where the fault must sit
// exactly where the writer would never put it.
std::string handMade(const std::string& pageExtras, const std::string& extraObjects,
                     const std::string& mediaBox = "[0 0 200 200]") {
  // Catalog 1, page tree 2 and page 3 are fixed, so extra objects start at 4. No cross-reference
  // table or startxref is written.
  return "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
         "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
         "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox " +
         mediaBox + " " + pageExtras + " >> endobj\n" + extraObjects + "trailer << /Root 1 0 R >>\n%%EOF\n";
}

std::string withContent(const std::string& content, const std::string& resources = "") {
  // /Length is the exact byte count, so "0 0 m 100 100 l S" gets "/Length 17", the text the stream
  // faults below replace.
  return handMade("/Resources << " + resources + " >> /Contents 4 0 R",
                  "4 0 obj << /Length " + std::to_string(content.size()) + " >> stream\n" + content +
                      "\nendstream endobj\n");
}

std::string withImage(const std::string& imageDict, const std::string& data) {
  // The 30-byte content stream scales the image to 200 by 200, the default media box, and draws it
  // once.
  return handMade("/Resources << /XObject << /Im1 5 0 R >> >> /Contents 4 0 R",
                  "4 0 obj << /Length 30 >> stream\nq 200 0 0 200 0 0 cm /Im1 Do Q\nendstream endobj\n"
                  "5 0 obj << /Type /XObject /Subtype /Image " +
                      imageDict + " /Length " + std::to_string(data.size()) + " >> stream\n" + data +
                      "\nendstream endobj\n");
}

// When `from` is absent, the copy comes back unchanged, so that sample is an undamaged duplicate.
std::string replaceOnce(std::string s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::vector<Sample> damagedCorpus() {
  std::vector<Sample> corpus;
  // Each sample gets its kind as a prefix of its name.
  auto add = [&](const std::string& kind, const std::string& detail, std::string bytes) {
    corpus.push_back({kind, kind + " " + detail, std::move(bytes)});
  };
  // A fixed seed makes the corpus the same on every run, so a failing name can be reproduced.
  std::mt19937 rng(20261216);
  // Gives 0 to n − 1, and 0 for an empty range instead of a division by zero.
  auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };

  const std::vector<std::string> sound = soundDocuments();
  // Each sound document yields itself, 16 truncations, 30 bit flips, 10 garbage runs, 8 span edits
  // and up to 20 number and 10 name swaps: 95 samples at most.
  for (std::size_t d = 0; d < sound.size(); ++d) {
    const std::string& good = sound[d];
    const std::string doc = "doc" + std::to_string(d);
    add("sound", doc, good);

    for (int k = 1; k <= 16; ++k) {
      // Cuts at k/17 of the file for k = 1..16, never empty nor whole; a 1700-byte file is cut at
      // 100, 200, ... 1600.
      const std::size_t cut = good.size() * static_cast<std::size_t>(k) / 17;
      add("truncated", doc + " at " + std::to_string(cut), good.substr(0, cut));
    }
    for (int i = 0; i < 30; ++i) {
      std::string s = good;
      // Sample i flips 1 + i % 8 single bits, so one to eight bits each, at random positions.
      for (int f = 0, flips = 1 + i % 8; f < flips; ++f) s[below(s.size())] ^= static_cast<char>(1 << below(8));
      add("bit-flipped", doc + " #" + std::to_string(i), s);
    }
    for (int i = 0; i < 10; ++i) {
      std::string s = good;
      // `at` is below the size, so `len` is at least 1 and is clipped so the run never passes the
      // end.
      const std::size_t at = below(s.size()), len = std::min<std::size_t>(1 + below(64), s.size() - at);
      for (std::size_t j = 0; j < len; ++j) s[at + j] = static_cast<char>(rng());
      add("garbage run", doc + " #" + std::to_string(i), s);
    }
    for (int i = 0; i < 8; ++i) {
      std::string s = good;
      const std::size_t at = below(s.size()), len = std::min<std::size_t>(1 + below(200), s.size() - at);
      // Even samples remove the span; odd ones insert a copy of it right before itself.
      if (i % 2 == 0) s.erase(at, len);
      else s.insert(at, s.substr(at, len));
      add(i % 2 == 0 ? "span cut" : "span doubled", doc + " #" + std::to_string(i), s);
    }
    // Numbers decide offsets, lengths, sizes, counts and object numbers: swap one for a hostile one.
    const Tokens tokens = tokensOf(good);
    const char* hostileNumbers[] = {"0", "-1", "2147483647", "4294967296", "-2147483648", "1e38", "99999999999999999999",
                                    "3.4e39", ".", "-0", "65536", "7"};
    // Picks a random number token and replaces it with a random hostile value; two samples can hit
    // the same token.
    for (int i = 0; i < 20 && !tokens.numbers.empty(); ++i) {
      const auto [at, len] = tokens.numbers[below(tokens.numbers.size())];
      std::string s = good;
      s.replace(at, len, hostileNumbers[below(std::size(hostileNumbers))]);
      add("number swapped", doc + " #" + std::to_string(i), s);
    }
    const char* hostileNames[] = {"/FlateDecode", "/DCTDecode", "/JBIG2Decode", "/JPXDecode", "/CCITTFaxDecode",
                                  "/LZWDecode", "/RunLengthDecode", "/Pages", "/Page", "/XObject", "/Form",
                                  "/Type0", "/Indexed", "/Pattern", "/Separation", "/"};
    // Swaps a random name for one that changes how data is decoded or what an object is taken for,
    // or for the empty name "/".
    for (int i = 0; i < 10 && !tokens.names.empty(); ++i) {
      const auto [at, len] = tokens.names[below(tokens.names.size())];
      std::string s = good;
      s.replace(at, len, hostileNames[below(std::size(hostileNames))]);
      add("name swapped", doc + " #" + std::to_string(i), s);
    }
  }

  // The cross-reference table and the trailer.
  const std::string& good = sound[0];
  // Keeps everything before the last startxref and writes a new one with each offset, including a
  // non-number and an empty line.
  const std::string beforeStart = good.substr(0, good.rfind("startxref"));
  for (const char* offset : {"0", "1", "-5", "99999999", "18446744073709551616", "abc", ""}) {
    add("startxref", std::string("\"") + offset + "\"", beforeStart + "startxref\n" + offset + "\n%%EOF\n");
  }
  // `xrefAt` is the position of the last "xref" keyword (past its newline), `trailerAt` that of
  // the last trailer. The table lies between them.
  const std::size_t xrefAt = good.rfind("\nxref\n") + 1;
  const std::size_t trailerAt = good.rfind("trailer");
  // Drops the table and keeps the trailer, so the startxref offset left in the file no longer
  // lands on a table.
  add("xref", "removed", good.substr(0, xrefAt) + good.substr(trailerAt));
  {
    std::string s = good;
    for (std::size_t i = xrefAt; i < trailerAt; ++i) {
      // Each digit of the table has a one-in-three chance of being redrawn, which may give the
      // same digit back.
      if (s[i] >= '0' && s[i] <= '9' && below(3) == 0) s[i] = static_cast<char>('0' + below(10));
    }
    add("xref", "offsets garbled", s);
  }
  add("xref", "entries all free", [&] {
    std::string s = good;
    for (std::size_t i = xrefAt; i < trailerAt; ++i) {
      // Turns each in-use marker "n " into "f ", so every object the table lists is marked free.
      if (s[i] == 'n' && s[i + 1] == ' ') s[i] = 'f';
    }
    return s;
  }());
  // A first subsection starting at 5 instead of 0 shifts every entry onto the wrong object number.
  add("xref", "wrong first object", replaceOnce(good, "xref\n0 ", "xref\n5 "));
  // The old count stays behind on its own line: "xref\n0 12\n" would become "xref\n0
  // 2147483647\n12\n".
  add("xref", "huge count", replaceOnce(good, "xref\n0 ", "xref\n0 2147483647\n"));
  add("trailer", "no root", replaceOnce(good, "/Root 1 0 R", ""));
  add("trailer", "root is not a catalog", replaceOnce(good, "/Root 1 0 R", "/Root 3 0 R"));
  // The old value stays under a dummy key /Old, so the dictionary still has one value per key.
  add("trailer", "size zero", replaceOnce(good, "/Size ", "/Size 0 /Old "));
  // /Prev gets the offset of this same table, so following previous tables leads back to it.
  add("trailer", "prev points at itself",
      replaceOnce(good, "/Root 1 0 R", "/Root 1 0 R /Prev " + std::to_string(xrefAt)));
  // An /Encrypt dictionary with version and revision 9 and one-character keys.
  add("trailer", "encrypted with nonsense", replaceOnce(good, "/Root 1 0 R", "/Root 1 0 R /Encrypt << /Filter /Standard /V 9 /R 9 /O (x) /U (y) /P -1 >>"));
  // Drops the first line, the %PDF header.
  add("header", "missing", good.substr(good.find('\n') + 1));
  add("header", "version 9.9", replaceOnce(good, "%PDF-1.7", "%PDF-9.9"));

  // Streams.
  const std::string ops = "BT /F1 12 Tf 20 100 Td (compressed) Tj ET 0 0 1 rg 10 10 50 50 re f";
  // The same operators compressed once at level 9, reused by the stream samples below.
  const std::string flate = deflate(ops);
  // Font F1 is declared, and /Length is always the true size of `data`, so the damage sits inside
  // the stream, not in its framing.
  auto flateContent = [&](const std::string& dict, const std::string& data) {
    return handMade("/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Contents 4 0 R",
                    "4 0 obj << " + dict + " /Length " + std::to_string(data.size()) + " >> stream\n" + data +
                        "\nendstream endobj\n");
  };
  add("stream", "flate, sound", flateContent("/Filter /FlateDecode", flate));
  add("stream", "flate, cut short", flateContent("/Filter /FlateDecode", flate.substr(0, flate.size() / 2)));
  {
    std::string bad = flate;
    // XORs every third byte from index 2 on, leaving the two-byte zlib header intact so decoding
    // starts and fails in the body.
    for (std::size_t i = 2; i < bad.size(); i += 3) bad[i] = static_cast<char>(bad[i] ^ 0x5A);
    add("stream", "flate, corrupt", flateContent("/Filter /FlateDecode", bad));
  }
  // Declared Flate but stored raw, so the decoder gets plain text.
  add("stream", "flate over plain text", flateContent("/Filter /FlateDecode", ops));
  add("stream", "unknown filter", flateContent("/Filter /NoSuchDecode", ops));
  {
    std::string chain;
    for (int i = 0; i < 60; ++i) chain += "/FlateDecode ";
    // Sixty Flate filters in a row over data deflated only once.
    add("stream", "sixty filters", flateContent("/Filter [" + chain + "]", flate));
  }
  // Predictor, negative column count and colour count outside their allowed values.
  add("stream", "predictor nonsense", flateContent("/Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns -7 /Colors 99 >>", flate));
  add("stream", "zip bomb", [&] {
    // 64 MiB of one byte in well under 100 KiB: the content must not blow up memory.
    std::string zeros(64u << 20, ' ');
    return flateContent("/Filter /FlateDecode", deflate(zeros));
  }());
  // These five edit the same 17-byte line stream, whose "/Length 17" or "\nendstream" text the
  // replacements rely on.
  add("stream", "length negative", replaceOnce(withContent("0 0 m 100 100 l S"), "/Length 17", "/Length -17"));
  add("stream", "length too short", replaceOnce(withContent("0 0 m 100 100 l S"), "/Length 17", "/Length 3"));
  add("stream", "length past the end", replaceOnce(withContent("0 0 m 100 100 l S"), "/Length 17", "/Length 999999999"));
  add("stream", "no endstream", replaceOnce(withContent("0 0 m 100 100 l S"), "\nendstream", ""));
  // /Length refers to object 4, the very stream whose length it gives.
  add("stream", "length is a reference to itself",
      replaceOnce(withContent("0 0 m 100 100 l S"), "/Length 17", "/Length 4 0 R"));

  // Images.
  const std::string rgb(16 * 16 * 3, '\x80');
  // 768 bytes of mid grey fit a 16 by 16 RGB image; 60000 by 60000 at three bytes a pixel would
  // need 1.08e10 bytes.
  add("image", "huge size, tiny data", withImage("/Width 60000 /Height 60000 /ColorSpace /DeviceRGB /BitsPerComponent 8", rgb));
  // 2147483647² × 3 is about 1.38e19, beyond the signed 64-bit range.
  add("image", "size overflows", withImage("/Width 2147483647 /Height 2147483647 /ColorSpace /DeviceRGB /BitsPerComponent 8", rgb));
  add("image", "zero size", withImage("/Width 0 /Height 0 /ColorSpace /DeviceRGB /BitsPerComponent 8", rgb));
  add("image", "negative size", withImage("/Width -16 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8", rgb));
  // None of these is a bit depth PDF allows (1, 2, 4, 8 or 16).
  for (const char* bits : {"0", "3", "64", "-8"}) {
    add("image", std::string("bits per component ") + bits,
        withImage(std::string("/Width 16 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent ") + bits, rgb));
  }
  add("image", "no colour space", withImage("/Width 16 /Height 16 /BitsPerComponent 8", rgb));
  // Hival 255 asks for 256 palette entries, 768 bytes, but one byte is given.
  add("image", "indexed, palette too short",
      withImage("/Width 16 /Height 16 /ColorSpace [/Indexed /DeviceRGB 255 <00>] /BitsPerComponent 8", rgb));
  add("image", "JPEG that is not", withImage("/Width 16 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode", rgb));
  add("image", "JPEG cut after its header",
      withImage("/Width 16 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\xFF\xFF\xFF\xFF\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21)));
  add("image", "JBIG2 garbage", withImage("/Width 16 /Height 16 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode", rgb));
  // JPX with neither colour space nor bit depth, over the raw RGB bytes.
  add("image", "JPX garbage", withImage("/Width 16 /Height 16 /Filter /JPXDecode", rgb));
  add("image", "CCITT garbage", withImage("/Width 16 /Height 16 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 16 >>", rgb));
  // The image's /SMask points at object 5, the image itself.
  add("image", "soft mask is itself", replaceOnce(withImage("/Width 16 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8", rgb), "/Subtype /Image", "/Subtype /Image /SMask 5 0 R"));

  // Page sizes.
  for (const char* box : {"[0 0 1e30 1e30]", "[0 0 14400 14400]", "[0 0 100000 1]", "[0 0 -612 -792]", "[0 0 0 0]",
                          "[0 0 200]", "[]", "[(a) (b) (c) (d)]", "[0 0 200 200 300 300]", "[1e-30 1e-30 2e-30 2e-30]"}) {
    // Each box goes into the page's /MediaBox; the cases cover enormous, negative, empty, too few
    // or too many numbers, strings, and sub-point sizes.
    add("page size", box, handMade("/Contents 4 0 R", "4 0 obj << /Length 9 >> stream\n0 0 m 1 1 l\nendstream endobj\n", box));
  }
  // A 14400-point box scaled by a user unit of 75000.
  add("page size", "user unit 75000", handMade("/UserUnit 75000", "", "[0 0 14400 14400]"));
  add("page size", "rotated 45", handMade("/Rotate 45", ""));
  // The lowest 32-bit integer as the page rotation.
  add("page size", "rotated -2147483648", handMade("/Rotate -2147483648", ""));
  add("page size", "crop box outside the media box", handMade("/CropBox [5000 5000 6000 6000]", ""));
  add("page size", "large but allowed", handMade("/Contents 4 0 R", "4 0 obj << /Length 22 >> stream\n0 0 1 rg 0 0 500 500 re f\nendstream endobj\n", "[0 0 1500 1500]"));

  // Nesting and cycles.
  add("nesting", "arrays 200000 deep", handMade("/X " + std::string(200000, '[') + std::string(200000, ']'), ""));
  {
    std::string dicts;
    for (int i = 0; i < 50000; ++i) dicts += "<< /A ";
    for (int i = 0; i < 50000; ++i) dicts += ">> ";
    add("nesting", "dictionaries 50000 deep", handMade("/X " + dicts, ""));
  }
  {
    std::string forms = "/Resources << /XObject << /F0 4 0 R >> >> /Contents 5 0 R";
    std::string chain;
    for (int i = 0; i < 2000; ++i) {
      // Object 4 + 2i is a form that draws the form 6 + 2i, so objects 4, 6, ... 4002 chain, and
      // the last one names 4004, which is never written.
      chain += std::to_string(4 + i * 2) + " 0 obj << /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /F0 " +
               std::to_string(6 + i * 2) + " 0 R >> >> /Length 7 >> stream\n/F0 Do\nendstream endobj\n";
    }
    add("nesting", "form XObjects 2000 deep",
        handMade(forms, chain + "5 0 obj << /Length 6 >> stream\n/F0 Do\nendstream endobj\n"));
    // Object 4 lists itself as F0 and draws F0, so drawing it recurses into itself.
    add("nesting", "form drawing itself",
        handMade(forms, "4 0 obj << /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /F0 4 0 R >> >> /Length 7 >> stream\n/F0 Do\nendstream endobj\n"
                        "5 0 obj << /Length 6 >> stream\n/F0 Do\nendstream endobj\n"));
  }
  // One hundred thousand graphics-state saves with no restore, then a line.
  add("nesting", "graphics states saved 100000 deep", withContent([] {
        std::string q;
        for (int i = 0; i < 100000; ++i) q += "q ";
        return q + "0 0 m 100 100 l S";
      }()));
  // Ten thousand restores with nothing saved.
  add("nesting", "restores without saves", withContent([] {
        std::string q;
        for (int i = 0; i < 10000; ++i) q += "Q ";
        return q + "0 0 m 100 100 l S";
      }()));
  // Ten thousand text objects opened and never closed, and no drawing at all.
  add("nesting", "text objects never ended", withContent([] {
        std::string bt;
        for (int i = 0; i < 10000; ++i) bt += "BT ";
        return bt;
      }()));
  // Object 2 lists itself and object 3, which lists 2 again; no leaf page exists, yet /Count
  // claims 5.
  add("nesting", "page tree cycle",
      "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [2 0 R 3 0 R] /Count 5 >> endobj\n"
      "3 0 obj << /Type /Pages /Kids [2 0 R] /Count 1 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
  {
    // A page tree 3000 levels deep with one page at the bottom.
    std::string s = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n";
    const int depth = 3000;
    for (int i = 0; i < depth; ++i) {
      // Objects 2 to 3001 are page-tree nodes, each with the next one as its only kid and the
      // previous one as parent; object 3002 is the page.
      const int id = 2 + i;
      s += std::to_string(id) + " 0 obj << /Type /Pages /Kids [" + std::to_string(id + 1) + " 0 R] /Count 1" +
           (i > 0 ? " /Parent " + std::to_string(id - 1) + " 0 R" : "") + " >> endobj\n";
    }
    s += std::to_string(2 + depth) + " 0 obj << /Type /Page /Parent " + std::to_string(1 + depth) +
         " 0 R /MediaBox [0 0 100 100] >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
    add("nesting", "page tree 3000 deep", s);
  }
  // One real page under a count of 2147483647; `kPageCap` stops the run from trying that many
  // pages if the count is believed.
  add("nesting", "forged page count",
      "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 2147483647 >> endobj\n"
      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >> endobj\n"
      "trailer << /Root 1 0 R >>\n%%EOF\n");
  {
    // The same page listed 200 times.
    std::string kids;
    // The same page reference 200 times, with a matching /Count of 200.
    for (int i = 0; i < 200; ++i) kids += "3 0 R ";
    add("nesting", "one page listed 200 times",
        "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [" + kids +
            "] /Count 200 >> endobj\n3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 50 50] >> endobj\n"
            "trailer << /Root 1 0 R >>\n%%EOF\n");
  }
  // An object stream claiming a million objects, over twenty bytes of unbalanced tokens.
  add("nesting", "object stream of garbage",
      handMade("", "4 0 obj << /Type /ObjStm /N 1000000 /First 5 /Length 20 >> stream\n1 0 2 x << >> [ ( <\nendstream endobj\n"));

  // Content that asks a lot of the renderer.
  add("content", "font size 1e30", withContent("BT /F1 1e30 Tf 0 0 Td (big) Tj ET", "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>"));
  add("content", "20000 path segments", withContent([] {
        std::string p = "0 0 m ";
        std::mt19937 r(5);
        // Its own seeded generator, so this content stays the same whatever the corpus generator
        // has drawn.
        for (int i = 0; i < 20000; ++i) p += std::to_string(r() % 200) + " " + std::to_string(r() % 200) + " l ";
        return p + "S";
      }()));
  // A 1e30-point line with dashes and gaps of 0.0001: the 283-point diagonal would hold about 1.4
  // million dash periods.
  add("content", "line width 1e30 dashed", withContent("1e30 w [0.0001 0.0001] 0 d 0 0 m 200 200 l S"));
  // A type 4 (PostScript calculator) function given as a plain dictionary with no stream body.
  add("content", "shading with a broken function",
      withContent("/Sh1 sh", "/Shading << /Sh1 << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 200] /Function << /FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1] /Length 5 >> >> >>"));
  // A tiling pattern with a step of a ten-thousandth of a point asks for trillions of tiles: the
  // render call runs until the engine's own call time limit (two minutes) and then fails with
  // "PDF engine stopped: time limit exceeded". Bounded, but far past this run's limit per file,
  // so it joins the run only on request (QUILLAN_PDF_CORPUS_SLOW=1, with a limit to match).
  if (std::getenv("QUILLAN_PDF_CORPUS_SLOW")) add("content", "pattern that paints itself",
      replaceOnce(withContent("/Pattern cs /P1 scn 0 0 200 200 re f", "/Pattern << /P1 5 0 R >>"), "trailer",
                  "5 0 obj << /Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 0.0001 /YStep 0.0001 /Resources << /Pattern << /P1 5 0 R >> >> /Length 37 >> stream\n/Pattern cs /P1 scn 0 0 1 1 re f    \nendstream endobj\ntrailer"));
  // Closing delimiters with no openers and operators without operands.
  add("content", "unbalanced operators", withContent("] ) >> } BT ET ET ET Q Q cm cm re re Do Do Tj"));
  add("content", "binary noise", withContent([] {
        // 4096 random bytes from a separate fixed seed, as the whole content stream.
        std::string n(4096, '\0');
        std::mt19937 r(9);
        for (char& c : n) c = static_cast<char>(r());
        return n;
      }()));
  return corpus;
}

// ---- the run -------------------------------------------------------------------------------------

std::size_t residentBytes() {
  // The first two fields of /proc/self/statm are total and resident size in pages; if the file
  // cannot be read both stay 0 and so does the result.
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Counts and the slowest file of one pass; only the second pass's figures are printed.
struct RunFigures {
  int files = 0;
  int opened = 0;
  int pages = 0;
  int pageErrors = 0;
  int capped = 0;  // files with more pages than kPageCap
  Clock::duration slowest{};
  std::string slowestName;
};

// Renders every page of every sample, as the page does: open, render each page, close.
RunFigures renderAll(PDFService& service, const std::vector<Sample>& samples, const std::filesystem::path& folder) {
  RunFigures figures;
  // Watches the file in progress: one that runs past the limit ends the run with its name, since
  // a hung engine call cannot be cancelled from here.
  std::atomic<const Sample*> current{nullptr};
  // Raw tick counts keep the start time in a plain atomic integer.
  std::atomic<Clock::rep> startedAt{0};
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    // Wakes every 100 ms, so a hang is reported at most about 100 ms after the limit.
    while (!finished) {
      std::this_thread::sleep_for(100ms);
      const Sample* s = current.load();
      if (s && Clock::now().time_since_epoch().count() - startedAt.load() >
                   std::chrono::duration_cast<Clock::duration>(kFileLimit).count()) {
        std::fprintf(stderr, "HANG: \"%s\" ran past %lld s\n", s->name.c_str(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kFileLimit).count()));
        std::fflush(stderr);
        // _Exit skips destructors and exit handlers, so a stuck engine call cannot stop the
        // process from ending; the exit code is 3.
        std::_Exit(3);
      }
    }
  });

  for (const Sample& sample : samples) {
    ++figures.files;
    // Every sample is written over the same file and opened by path, as the page opens files.
    const std::string path = writeFile(folder / "corpus.pdf", sample.bytes).string();
    const auto started = Clock::now();
    // The start time is stored before the sample pointer, so the watchdog never pairs a new sample
    // with the previous start.
    startedAt = started.time_since_epoch().count();
    current = &sample;
    try {
      const PDFOpenResult opened = service.openPDF(path);
      ++figures.opened;
      // Renders at most `kPageCap` pages and counts files whose reported page count exceeds it.
      const int pages = std::min(opened.pageCount, kPageCap);
      if (opened.pageCount > kPageCap) ++figures.capped;
      for (int page = 0; page < pages; ++page) {
        try {
          const std::string jpeg = service.renderPage(opened.documentId, page);
          EXPECT_FALSE(jpeg.empty()) << sample.name << " page " << page;
          ++figures.pages;
        } catch (const NativeError& e) {
          ++figures.pageErrors;
          // rfind(prefix, 0) == 0 is a starts-with test: a page failure must carry the message
          // prefix with this page's number.
          EXPECT_EQ(std::string(e.what()).rfind("failed to render page " + std::to_string(page) + ": ", 0), 0u)
              << sample.name << ": " << e.what();
        }
      }
      // Closes only after an open that succeeded; a failed open leaves nothing to close.
      service.closePDF(opened.documentId);
    } catch (const NativeError& e) {
      const std::string what = e.what();
      // An open can fail when the file is opened or when its pages are counted; any other message
      // fails the test.
      EXPECT_TRUE(what.rfind("failed to open PDF: ", 0) == 0 || what.rfind("failed to get page count: ", 0) == 0)
          << sample.name << ": " << what;
    }
    // Cleared right after the file, so time spent after it never counts against it.
    current = nullptr;
    const auto took = Clock::now() - started;
    if (took > figures.slowest) {
      figures.slowest = took;
      figures.slowestName = sample.name;
    }
    // Every engine is back: none kept by a failed document, none made twice.
    EXPECT_LE(service.engineCount(), 1) << sample.name;
    EXPECT_LE(pdf::PdfEngine::liveCount(), 1) << sample.name;
  }
  finished = true;
  watchdog.join();
  return figures;
}

// Bytes to mebibytes, for the printed figures.
double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

TEST(PdfServiceCorpus, EveryPageOfEveryDamagedFileRendersOrFailsCleanly) {
  const std::vector<Sample> corpus = damagedCorpus();
  std::map<std::string, int> kinds;
  // Samples per damage kind; only the number of kinds is printed.
  for (const Sample& s : corpus) ++kinds[s.kind];
  ASSERT_GE(corpus.size(), 300u);

  TempFolder tmp;
  PDFService service(5s);
  // The service must be started before any open.
  service.start();

  // The whole corpus once first, so that what the process keeps once (fonts, the allocator's
  // high-water mark after the largest page) is in before memory is compared.
  const auto warmStarted = Clock::now();
  // The first pass's figures are dropped; it is there only so that memory kept once per process is
  // in before the first reading.
  renderAll(service, corpus, tmp.path());
  const std::size_t afterWarmUp = residentBytes();

  const auto started = Clock::now();
  const RunFigures run = renderAll(service, corpus, tmp.path());
  const auto took = std::chrono::duration<double>(Clock::now() - started).count();
  // Taken straight after the second pass over the same files, so any growth since the warm-up is
  // per-file memory kept.
  const std::size_t afterRun = residentBytes();

  std::printf("corpus: %d files (%zu kinds), %d opened, %d pages rendered, %d page errors, %d files past %d pages\n",
              run.files, kinds.size(), run.opened, run.pages, run.pageErrors, run.capped, kPageCap);
  std::printf("corpus: %.1f s for the run (%.1f s with the warm-up), slowest file %.2f s (%s)\n", took,
              std::chrono::duration<double>(Clock::now() - warmStarted).count(),
              std::chrono::duration<double>(run.slowest).count(), run.slowestName.c_str());
  std::printf("corpus: resident memory %.1f MiB after the warm-up, %.1f MiB after the run (%+.1f MiB)\n",
              mib(afterWarmUp), mib(afterRun), mib(afterRun) - mib(afterWarmUp));
  std::fflush(stdout);

  // More than a quarter of the files must open; with 366 samples that is at least 92.
  EXPECT_GT(run.opened, run.files / 4);
  EXPECT_GT(run.pages, 0);
  // Flat: a leak of even a few tens of kilobytes per file would show over a few hundred files,
  // while the allocator's own slack stays well under this.
  EXPECT_LT(afterRun, afterWarmUp + (32u << 20));

  // No engine is left out of the pool: the next open gets one at once.
  const std::string path = writeFile(tmp / "good.pdf", soundDocuments()[0]).string();
  // Times one open and close of a sound document straight after the run.
  const auto reopen = Clock::now();
  EXPECT_NO_THROW(service.closePDF(service.openPDF(path).documentId));
  // Two seconds is the bound for getting an engine when none is left out of the pool.
  EXPECT_LT(Clock::now() - reopen, 2s);
}

}  // namespace
}  // namespace quillan
