/*
 * Maps request paths to asset entries and picks their content type. cleanPath normalizes a path.
 * resolveAsset asks the supplied kind lookup what the cleaned path is, and turns the answer into a
 * status and the entry to serve. contentTypeFor goes by the extension and falls back to sniffing
 * the first bytes.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <vector>

namespace quillan {

// Empty and "." segments are dropped, and ".." removes the previous segment, or nothing at the
// top, so the result never climbs above the root: "/a/./b/../../../c/" gives "c".
std::string cleanPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  // Looping up to and including size reads the last segment after the final '/'.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

AssetAnswer resolveAsset(std::string_view requestPath, const std::function<EntryKind(const std::string&)>& kind) {
  // Drop a query or fragment; the page's own routes live in the fragment.
  if (auto q = requestPath.find_first_of("?#"); q != std::string_view::npos) requestPath = requestPath.substr(0, q);
  // Noted before cleaning strips it, since it decides below between directory and file handling.
  bool trailingSlash = !requestPath.empty() && requestPath.back() == '/';
  std::string path = cleanPath(requestPath);
  bool isRoot = path.empty();

  EntryKind k = kind(path);
  // "/about" that is missing is served as "about.html" when that file exists. "/about/" and "/a.b"
  // are not retried.
  if (k == EntryKind::Missing && !isRoot && !trailingSlash) {
    // A path without an extension is retried as an HTML page.
    std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (last.find('.') == std::string::npos && kind(path + ".html") == EntryKind::File) {
      return {200, path + ".html"};
    }
  }
  switch (k) {
    case EntryKind::Missing:
      return {404, {}};
    case EntryKind::Directory: {
      // A directory is served only through its index, and only for the root or a path ending in
      // '/'. Otherwise the answer is 500.
      if (!trailingSlash && !isRoot) return {500, {}};
      std::string index = isRoot ? "index.html" : path + "/index.html";
      if (kind(index) != EntryKind::File) return {404, {}};
      return {200, index};
    }
    case EntryKind::File:
      if (trailingSlash) return {500, {}};
      return {200, path};
  }
  // Reached only for a kind outside the three listed.
  return {404, {}};
}

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Leading whitespace is skipped, then up to 64 characters are lowered and matched against tags
// that must be followed by a space or '>'. So "<br>" matches "<br", but "<abbr>" matches nothing.
std::string sniff(std::string_view head) {
  std::size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r' || head[i] == '\f')) ++i;
  std::string ws = lower(head.substr(i, 64));
  for (const char* tag : {"<!doctype html", "<html", "<head", "<script", "<body", "<iframe", "<h1", "<div", "<font",
                          "<table", "<a", "<style", "<title", "<b", "<br", "<p", "<!--"}) {
    std::string_view t(tag);
    // Requiring a character after the tag keeps a head that ends right at a tag, such as "<html",
    // from counting as HTML.
    if (startsWith(ws, t) && ws.size() > t.size() && (ws[t.size()] == ' ' || ws[t.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (startsWith(ws, "<?xml")) return "text/xml; charset=utf-8";
  // Binary signatures are matched on the raw head, without the whitespace skip or lowering.
  if (startsWith(head, "%PDF-")) return "application/pdf";
  if (startsWith(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith(head, "\xff\xd8\xff")) return "image/jpeg";
  if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return "image/gif";
  if (head.size() >= 12 && startsWith(head, "RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  if (startsWith(head, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (startsWith(head, "BM")) return "image/bmp";
  if (startsWith(head, "wOFF")) return "font/woff";
  if (startsWith(head, "wOF2")) return "font/woff2";
  if (startsWith(head, std::string_view("\x00asm", 4))) return "application/wasm";
  // With no signature matched, a control byte other than tab, LF, CR, FF or ESC marks the data as
  // binary. A single NUL is enough.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}
}  // namespace

std::string contentTypeFor(std::string_view fileName, std::string_view head) {
  static const std::map<std::string, std::string> byExt{
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"}, {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"},
      {".xml", "text/xml; charset=utf-8"}, {".pdf", "application/pdf"}, {".avif", "image/avif"},
  };
  // The extension comes from the last path segment only and is lowered: "img/Logo.PNG" finds
  // ".png". "a.tar.gz" looks up ".gz", which is absent, so its bytes are sniffed.
  std::string_view name = fileName.substr(fileName.rfind('/') == std::string_view::npos ? 0 : fileName.rfind('/') + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    auto it = byExt.find(lower(name.substr(dot)));
    if (it != byExt.end()) return it->second;
  }
  // Only the first 512 bytes are sniffed, whatever length of head was given.
  return sniff(head.substr(0, std::min<std::size_t>(head.size(), 512)));
}

}  // namespace quillan
