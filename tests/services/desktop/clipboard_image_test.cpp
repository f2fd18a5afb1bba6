/*
 * Tests how an image is picked from what the clipboard offers: a file path, encoded bytes of a
 * MIME type, or plain pixels. The choice also names the upload. Tests also cover which file paths
 * count as local to this machine and the byte limit for clipboard data. chooseClipboardImage is
 * checked through a table of offers. It relies on isLocalFilePath to refuse network paths.
 */
#include <gtest/gtest.h>

#include "services/desktop/clipboard_image.h"

namespace quillan::desktop {
namespace {

TEST(ClipboardImage, DecisionTable) {
  struct Case {
    const char* what;
    // The fields are the offered formats, the copied file paths, two flags, and then whether
    // decoded pixels are also present; the tiff cases differ only in that last flag and get Pixels
    // or None.
    ClipboardOffer offer;
    ClipboardSource source;
    // Holds the path for File, the MIME type for Encoded and the upload name for Pixels.
    std::string detail;  // path, MIME type or name
  } cases[] = {
      {"nothing", {}, ClipboardSource::None, ""},
      {"plain text", {{"text/plain", "text/plain;charset=utf-8"}, {}, false, false}, ClipboardSource::None, ""},
      {"a web link", {{"text/uri-list", "text/plain"}, {}, true, false}, ClipboardSource::None, ""},
      {"a screenshot: pixels only", {{"application/x-qt-image"}, {}, false, true}, ClipboardSource::Pixels,
       "clipboard.png"},
      {"an image copied in a browser", {{"text/html", "image/png", "application/x-qt-image"}, {}, false, true},
       ClipboardSource::Encoded, "image/png"},
      {"PNG preferred over JPEG whatever the owner's order",
       {{"image/jpeg", "image/png"}, {}, false, true}, ClipboardSource::Encoded, "image/png"},
      {"a JPEG only", {{"image/jpeg"}, {}, false, true}, ClipboardSource::Encoded, "image/jpeg"},
      {"a format preparation cannot read falls back to pixels", {{"image/x-icon"}, {}, false, true},
       ClipboardSource::Pixels, "clipboard.png"},
      {"a format preparation cannot read and no pixels", {{"image/tiff"}, {}, false, false}, ClipboardSource::None, ""},
      {"an image file copied in the file manager",
       {{"text/uri-list", "x-special/gnome-copied-files"}, {"/home/u/Scans/receipt.JPG"}, false, false},
       ClipboardSource::File, "/home/u/Scans/receipt.JPG"},
      {"a HEIC file", {{"text/uri-list"}, {"/p/IMG_0042.HEIC"}, false, false}, ClipboardSource::File,
       "/p/IMG_0042.HEIC"},
      {"several files: the first image among them",
       {{"text/uri-list"}, {"/p/notes.txt", "/p/a.png", "/p/b.png"}, false, false}, ClipboardSource::File, "/p/a.png"},
      {"a copied PDF with the file manager's icon picture is no image",
       {{"text/uri-list", "image/png"}, {"/p/report.pdf"}, false, true}, ClipboardSource::None, ""},
      {"a file without extension", {{"text/uri-list"}, {"/p/scan"}, false, false}, ClipboardSource::None, ""},
      {"a folder named like an image is judged by its name; reading it fails later",
       {{"text/uri-list"}, {"/p/x.png"}, false, false}, ClipboardSource::File, "/p/x.png"},
#ifdef _WIN32
      {"Windows paths", {{"text/uri-list"}, {"C:\\Users\\u\\shot.webp"}, false, false}, ClipboardSource::File,
       "C:\\Users\\u\\shot.webp"},
#else
      {"a path of another system's form is no local file here", {{"text/uri-list"}, {"C:\\Users\\u\\shot.webp"}, false, false},
       ClipboardSource::None, ""},
#endif
      {"a dot in a folder name is no extension", {{"text/uri-list"}, {"/p/a.png/file"}, false, false},
       ClipboardSource::None, ""},
  };
  // Copied paths decide over the other formats: the PDF case offers image/png and pixels too, yet
  // gives None. Extensions are matched without regard to case (.JPG, .HEIC) and only in the last
  // path component.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ClipboardChoice choice = chooseClipboardImage(c.offer);
    EXPECT_EQ(choice.source, c.source);
    // Only the detail that belongs to the expected source is compared; for None the name is left
    // unchecked.
    switch (c.source) {
      case ClipboardSource::File:
        EXPECT_EQ(choice.path, c.detail);
        break;
      case ClipboardSource::Encoded:
        EXPECT_EQ(choice.mimeType, c.detail);
        break;
      case ClipboardSource::Pixels:
        EXPECT_EQ(choice.name, c.detail);
        break;
      case ClipboardSource::None:
        EXPECT_TRUE(choice.path.empty() && choice.mimeType.empty());
        break;
    }
  }
}

TEST(ClipboardImage, EncodedImagesTravelUnderANameOfTheirType) {
  // Encoded data is named after its MIME type, with image/jpeg becoming .jpg; a file keeps its own
  // name.
  EXPECT_EQ(chooseClipboardImage({{"image/png"}, {}, false, false}).name, "clipboard.png");
  EXPECT_EQ(chooseClipboardImage({{"image/jpeg"}, {}, false, false}).name, "clipboard.jpg");
  EXPECT_EQ(chooseClipboardImage({{"image/webp"}, {}, false, false}).name, "clipboard.webp");
  EXPECT_EQ(chooseClipboardImage({{"image/bmp"}, {}, false, false}).name, "clipboard.bmp");
  EXPECT_EQ(chooseClipboardImage({{"text/uri-list"}, {"/a/b/photo.jpeg"}, false, false}).name, "photo.jpeg");
}

// A copied file is read only from this computer's own disks: a network path would make the
// system connect to another machine (on Windows, offering the user's credentials) just to look.
TEST(ClipboardImage, OnlyLocalPathsAreRead) {
  struct Case {
    const char* path;
    // Selects Windows path rules instead of POSIX ones, so both sets are checked on any platform.
    bool windows;
    bool local;
  } cases[] = {
      {"/home/ann/photo.jpg", false, true},
      {"/photo.jpg", false, true},
      {"//server/share/photo.jpg", false, false},
      {"///photo.jpg", false, false},
      {"photo.jpg", false, false},
      {"", false, false},
      {"C:\\Users\\ann\\photo.jpg", true, true},
      {"d:/scans/photo.jpg", true, true},
      {"\\\\server\\share\\photo.jpg", true, false},
      {"//server/share/photo.jpg", true, false},
      {"\\/server/share/photo.jpg", true, false},
      {"\\\\?\\UNC\\server\\share\\photo.jpg", true, false},
      {"\\\\?\\C:\\photo.jpg", true, false},
      {"\\\\.\\pipe\\photo.jpg", true, false},
      {"C:photo.jpg", true, false},
      {"\\photo.jpg", true, false},
      {"/home/ann/photo.jpg", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalFilePath(c.path, c.windows), c.local) << c.path << " windows " << c.windows;

  // The first copied image decides; on a network path it is refused, not passed over for the next.
  const ClipboardChoice choice =
      chooseClipboardImage({{"text/uri-list"}, {"//server/share/scan.png", "/home/ann/photo.jpg"}, false, false});
  // The network path is reported in refused rather than skipped in favour of the local photo after
  // it.
  EXPECT_EQ(choice.source, ClipboardSource::None);
  EXPECT_EQ(choice.refused, "//server/share/scan.png");
  EXPECT_EQ(chooseClipboardImage({{"text/uri-list"}, {"/home/ann/photo.jpg"}, false, false}).refused, "");
}

TEST(ClipboardImage, TakesAsManyBytesAsAPickedFile) {
  // 268435456 is 256 × 1024 × 1024. The limit is inclusive, so exactly that many bytes passes and
  // one more yields a message stating the byte count.
  EXPECT_EQ(kMaxClipboardBytes, 268435456u);
  EXPECT_EQ(clipboardSizeError(0), "");
  EXPECT_EQ(clipboardSizeError(kMaxClipboardBytes), "");
  EXPECT_EQ(clipboardSizeError(kMaxClipboardBytes + 1),
            "the image on the clipboard is too large: 268435457 bytes (at most 256 MiB are read)");
}

}  // namespace
}  // namespace quillan::desktop
