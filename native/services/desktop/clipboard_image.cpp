#include "services/desktop/clipboard_image.h"

#include <algorithm>

#include "common/text.h"

namespace quillan::desktop {

namespace {

std::string baseNameOf(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extensionOf(const std::string& path) {
  std::size_t dot = path.find_last_of("./\\");
  if (dot == std::string::npos || path[dot] != '.') return "";
  return asciiLower(path.substr(dot));
}

std::string nameForFormat(const std::string& mimeType) {
  if (mimeType == "image/jpeg") return "clipboard.jpg";
  if (mimeType == "image/webp") return "clipboard.webp";
  if (mimeType == "image/bmp") return "clipboard.bmp";
  return "clipboard.png";
}

}  // namespace

const std::vector<std::string>& encodedImageFormats() {
  static const std::vector<std::string> formats{"image/png", "image/webp", "image/jpeg", "image/bmp"};
  return formats;
}

bool isPreparableImageName(const std::string& path) {
  static const std::vector<std::string> exts{".jpg", ".jpeg", ".png", ".webp", ".bmp", ".heic", ".heif"};
  const std::string ext = extensionOf(path);
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

ClipboardChoice chooseClipboardImage(const ClipboardOffer& offer) {
  ClipboardChoice choice;
  if (!offer.localFiles.empty()) {
    for (const std::string& path : offer.localFiles) {
      if (isPreparableImageName(path)) {
        choice.source = ClipboardSource::File;
        choice.path = path;
        choice.name = baseNameOf(path);
        return choice;
      }
    }
    return choice;
  }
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
