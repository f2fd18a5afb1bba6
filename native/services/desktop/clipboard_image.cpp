/*
 * Decides which image, if any, the clipboard's offer holds, and supplies the checks that decision
 * uses. chooseClipboardImage looks first at copied files, then at the encoded formats in order of
 * preference, then at raw pixels. Copied files name the image only through their extension, and
 * each path must also pass isLocalFilePath before it is chosen. Everything here is plain string
 * work on the offer, with no clipboard access of its own.
 */
#include "services/desktop/clipboard_image.h"

#include <algorithm>

#include "common/text.h"

namespace quillan::desktop {

namespace {

// Both kinds of separator count, so "C:\a\b.png" and "/a/b.png" both give "b.png".
std::string baseNameOf(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extensionOf(const std::string& path) {
  // A separator is searched for as well, so that a dot in a folder name does not count:
  // "/a.d/file" has no extension, and "/x/p.PNG" gives ".png".
  std::size_t dot = path.find_last_of("./\\");
  if (dot == std::string::npos || path[dot] != '.') return "";
  return asciiLower(path.substr(dot));
}

std::string nameForFormat(const std::string& mimeType) {
  if (mimeType == "image/jpeg") return "clipboard.jpg";
  if (mimeType == "image/webp") return "clipboard.webp";
  if (mimeType == "image/bmp") return "clipboard.bmp";
  // Any other format gets the PNG name; only the formats in encodedImageFormats reach this
  // function.
  return "clipboard.png";
}

}  // namespace

// The limit is inclusive: exactly 256 MiB passes, and one byte more gives the error.
std::string clipboardSizeError(std::uintmax_t size) {
  if (size <= kMaxClipboardBytes) return "";
  return "the image on the clipboard is too large: " + std::to_string(size) + " bytes (at most " +
         std::to_string(kMaxClipboardBytes >> 20) + " MiB are read)";
}

bool isLocalFilePath(const std::string& path, bool windows) {
  auto separator = [&](char c) { return c == '/' || (windows && c == '\\'); };
  // Two separators first: a network path (or on Windows a device or \\?\ path, which may be one).
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return false;
  if (!windows) return !path.empty() && path[0] == '/';
  // Example: "c:\x.png" and "D:/x.png" are local; "C:x.png" (drive-relative) and "x.png" are not.
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && separator(path[2]);
  return drive;
}

bool isLocalFilePath(const std::string& path) {
#ifdef _WIN32
  return isLocalFilePath(path, true);
#else
  return isLocalFilePath(path, false);
#endif
}

const std::vector<std::string>& encodedImageFormats() {
  static const std::vector<std::string> formats{"image/png", "image/webp", "image/jpeg", "image/bmp"};
  return formats;
}

bool isPreparableImageName(const std::string& path) {
  static const std::vector<std::string> exts{".jpg", ".jpeg", ".png", ".webp", ".bmp", ".heic", ".heif"};
  const std::string ext = extensionOf(path);
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

// The loop stops at the first copied file with an image extension, whether that file is then taken
// or refused; later files are never looked at. If files were copied but none is an image, encoded
// data and pixels are ignored.
ClipboardChoice chooseClipboardImage(const ClipboardOffer& offer) {
  ClipboardChoice choice;
  if (!offer.localFiles.empty()) {
    for (const std::string& path : offer.localFiles) {
      if (isPreparableImageName(path)) {
        if (!isLocalFilePath(path)) {
          choice.refused = path;
          return choice;
        }
        choice.source = ClipboardSource::File;
        choice.path = path;
        choice.name = baseNameOf(path);
        return choice;
      }
    }
    return choice;
  }
  // The outer loop walks the preference list, not the offer, so the owner's order of formats does
  // not matter: PNG wins over JPEG wherever each is listed.
  for (const std::string& wanted : encodedImageFormats()) {
    if (std::find(offer.formats.begin(), offer.formats.end(), wanted) != offer.formats.end()) {
      choice.source = ClipboardSource::Encoded;
      choice.mimeType = wanted;
      choice.name = nameForFormat(wanted);
      return choice;
    }
  }
  if (offer.hasPixels) {
    choice.source = ClipboardSource::Pixels;
    choice.name = "clipboard.png";
  }
  return choice;
}

}  // namespace quillan::desktop
