// Which image, if any, the clipboard holds.
//
// Programs put an image there in three ways: a file manager lists the copied files' addresses
// (text/uri-list), a browser offers the image encoded (image/png), and a screenshot tool or the
// system offers raw pixels. One clipboard often offers several at once (a file manager may add
// an icon picture to copied files); the decision below picks the one the user meant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillan::desktop {

// The most bytes of image data taken from the clipboard: the same as a picked file is read up to.
inline constexpr std::uintmax_t kMaxClipboardBytes = 256ull << 20;

// "" when `size` bytes of clipboard data may be taken, else why not.
std::string clipboardSizeError(std::uintmax_t size);

// Whether a copied file's path names a file on this computer's own disks: an absolute path, on
// Windows one that starts with a drive ("C:\..."), never a network path ("//host/share/...",
// "\\host\share\...", "\\?\UNC\..."), which would make the system connect to another machine
// (on Windows: and offer the user's credentials to it) just to look.
bool isLocalFilePath(const std::string& path, bool windows);
bool isLocalFilePath(const std::string& path);

// What the clipboard offers, read from it once on the GUI thread.
struct ClipboardOffer {
  std::vector<std::string> formats;     // the MIME types offered, in the owner's order
  std::vector<std::string> localFiles;  // local paths of the addresses in text/uri-list, in order
  bool otherUrls = false;               // addresses that are not local files (web links)
  bool hasPixels = false;               // the system can hand over a picture (Qt's hasImage)
};

enum class ClipboardSource {
  None,     // no image
  File,     // a copied image file: read it from disk
  Encoded,  // encoded image bytes under `mimeType`
  Pixels,   // raw pixels, to be encoded losslessly first
};

struct ClipboardChoice {
  ClipboardSource source = ClipboardSource::None;
  std::string path;      // File: the file's path
  std::string refused;   // None: the copied image file that was not read (not on a local disk)
  std::string mimeType;  // Encoded: the format to read
  std::string name;      // the name the image travels under
};

// The encoded formats taken as they are, most preferred first: lossless before lossy, and only
// what image preparation decodes.
const std::vector<std::string>& encodedImageFormats();

// Whether a file name has an extension of an image the program prepares (.jpg .jpeg .png .webp
// .bmp .heic .heif, any case).
bool isPreparableImageName(const std::string& path);

// The decision:
// 1. Copied files decide alone: the first one that is a preparable image, else no image at all
//    (an icon a file manager adds to a copied PDF is not what the user meant). One that is not
//    on a local disk is not read: no image, its path in `refused`.
// 2. Else encoded image data in a known format, the most preferred one.
// 3. Else raw pixels.
// 4. Else (text, web links, other data, nothing) no image.
ClipboardChoice chooseClipboardImage(const ClipboardOffer& offer);

}  // namespace quillan::desktop
