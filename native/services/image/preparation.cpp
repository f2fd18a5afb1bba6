#include "services/image/preparation.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QString>

#include <libheif/heif.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <utility>

#include "common/text.h"
#include "services/image/image_header.h"
#include "shell/method_registry.h"

namespace quillan::image {

namespace {

// libwebp's ARGB pixels are 32-bit words 0xAARRGGBB: in memory B, G, R, A on the little-endian
// machines this runs on, A, R, G, B otherwise.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;
constexpr int kTurboArgb = kLittleEndian ? TJPF_BGRA : TJPF_ARGB;
constexpr WEBP_CSP_MODE kWebPArgb = kLittleEndian ? MODE_BGRA : MODE_ARGB;

// libwebp's effort setting (0 fastest .. 6 smallest). Below quality 100 the slower methods give
// files of the same size and quality; at 100 they are about a quarter smaller but take three
// times as long, and a photo larger than its source needs two or three encodings anyway.
constexpr int kWebPMethod = 0;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

NativeError undecodable(const std::string& why) { return NativeError("the image could not be decoded: " + why); }

NativeError outOfMemory() { return NativeError("not enough memory to prepare the image"); }

NativeError tooLarge(std::int64_t width, std::int64_t height) {
  return NativeError("image too large to decode: " + std::to_string(width) + " \xC3\x97 " + std::to_string(height) +
                     " pixels (at most " + std::to_string(kMaxDecodedPixels / 1'000'000) +
                     " megapixels are decoded)");
}

// A libwebp picture of ARGB pixels that frees what it owns. It may instead look at pixels held
// elsewhere (a view), which must then outlive it or be copied first (owned()).
class Picture {
 public:
  Picture() { reset(); }
  ~Picture() { WebPPictureFree(&pic_); }
  Picture(Picture&& o) noexcept : pic_(o.pic_) { o.reset(); }
  Picture& operator=(Picture&& o) noexcept {
    if (this != &o) {
      WebPPictureFree(&pic_);
      pic_ = o.pic_;
      o.reset();
    }
    return *this;
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  static Picture allocate(int width, int height) {
    Picture p;
    p.pic_.width = width;
    p.pic_.height = height;
    if (!WebPPictureAlloc(&p.pic_)) throw outOfMemory();
    return p;
  }

  static Picture view(std::uint32_t* argb, int width, int height, int strideInPixels) {
    Picture p;
    p.pic_.width = width;
    p.pic_.height = height;
    p.pic_.argb = argb;
    p.pic_.argb_stride = strideInPixels;
    return p;
  }

  Picture copy() const {
    Picture p;
    if (!WebPPictureCopy(&pic_, &p.pic_)) throw outOfMemory();
    return p;
  }

  // Resamples to `to` (averaging the pixels each new one covers, alpha-weighted).
  void resize(Size to) {
    if (to.width == width() && to.height == height()) return;
    if (!WebPPictureRescale(&pic_, to.width, to.height)) throw outOfMemory();
  }

  int width() const { return pic_.width; }
  int height() const { return pic_.height; }
  Size size() const { return {pic_.width, pic_.height}; }
  std::uint32_t* row(int y) { return pic_.argb + std::ptrdiff_t{y} * pic_.argb_stride; }
  const std::uint32_t* row(int y) const { return pic_.argb + std::ptrdiff_t{y} * pic_.argb_stride; }
  WebPPicture* get() { return &pic_; }

 private:
  void reset() {
    WebPPictureInit(&pic_);
    pic_.use_argb = 1;
  }
  WebPPicture pic_;
};

struct TurboHandle {
  tjhandle h;
  explicit TurboHandle(tjhandle handle) : h(handle) {
    if (h == nullptr) throw NativeError(std::string("failed to start the JPEG codec: ") + tjGetErrorStr2(nullptr));
  }
  ~TurboHandle() { tjDestroy(h); }
  TurboHandle(const TurboHandle&) = delete;
  TurboHandle& operator=(const TurboHandle&) = delete;
};

Size swapped(Size s) { return {s.height, s.width}; }

// The bitmap stood upright for an EXIF orientation of 2 to 8 (5 to 8 swap the sides).
Picture orient(const Picture& src, int orientation) {
  if (orientation < 2 || orientation > 8) return src.copy();
  const int w = src.width();
  const int h = src.height();
  Picture dst = orientation >= 5 ? Picture::allocate(h, w) : Picture::allocate(w, h);
  for (int y = 0; y < h; ++y) {
    const std::uint32_t* in = src.row(y);
    for (int x = 0; x < w; ++x) {
      int dx = x, dy = y;
      switch (orientation) {
        case 2: dx = w - 1 - x; break;                       // mirrored left to right
        case 3: dx = w - 1 - x; dy = h - 1 - y; break;       // turned half-way
        case 4: dy = h - 1 - y; break;                       // mirrored top to bottom
        case 5: dx = y; dy = x; break;                       // mirrored along the main diagonal
        case 6: dx = h - 1 - y; dy = x; break;               // to be turned right
        case 7: dx = h - 1 - y; dy = w - 1 - x; break;       // mirrored along the other diagonal
        case 8: dx = y; dy = w - 1 - x; break;               // to be turned left
      }
      dst.row(dy)[dx] = in[x];
    }
  }
  return dst;
}

// ---- decoders: each gives the upright bitmap at exactly the working size ---------------------

// A progressive file may hold any number of scans, each a pass over the whole image; the
// decoder stops after 500 instead of spending minutes on a file made of empty ones.
constexpr int kTurboFlags = TJFLAG_LIMITSCANS;

Picture decodeJpeg(std::string_view bytes, bool honourOrientation) {
  TurboHandle tj(tjInitDecompress());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, data, size, &width, &height, &subsampling, &colorspace) != 0) {
    throw undecodable(lowerFirst(tjGetErrorStr2(tj.h)));
  }
  if (width <= 0 || height <= 0) throw undecodable("the JPEG header gives no size");
  // A progressive or multi-scan file is decoded through coefficients kept for the whole image,
  // at full size whatever the scale: there the limit holds for the full size.
  if (jpegDecodesWholeImage(bytes) && std::int64_t{width} * height > kMaxDecodedPixels) throw tooLarge(width, height);
  const int orientation = honourOrientation ? jpegExifOrientation(bytes) : -1;
  const bool sideways = orientation >= 5 && orientation <= 8;
  const Size upright = sideways ? Size{height, width} : Size{width, height};
  const Size target = workingSize(upright.width, upright.height);
  const Size storedTarget = sideways ? swapped(target) : target;

  const Size scaled = jpegDecodeSize({width, height}, storedTarget);
  if (std::int64_t{scaled.width} * scaled.height > kMaxDecodedPixels) throw tooLarge(width, height);

  Picture decoded = Picture::allocate(scaled.width, scaled.height);
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  int rc = 0;
  if (cmyk) {
    // The decoder does not turn CMYK into RGB itself. Such files come from Adobe's tools, which
    // store the inks inverted: full ink is 0.
    std::vector<unsigned char> inks(std::size_t(scaled.width) * 4 * scaled.height);
    rc = tjDecompress2(tj.h, data, size, inks.data(), scaled.width, scaled.width * 4, scaled.height, TJPF_CMYK,
                       kTurboFlags);
    if (rc == 0 || tjGetErrorCode(tj.h) == TJERR_WARNING) {
      for (int y = 0; y < scaled.height; ++y) {
        const unsigned char* in = inks.data() + std::size_t(y) * scaled.width * 4;
        std::uint32_t* out = decoded.row(y);
        for (int x = 0; x < scaled.width; ++x, in += 4) {
          const unsigned k = in[3];
          const std::uint32_t r = in[0] * k / 255, g = in[1] * k / 255, b = in[2] * k / 255;
          out[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
        }
      }
    }
  } else {
    rc = tjDecompress2(tj.h, data, size, reinterpret_cast<unsigned char*>(decoded.row(0)), scaled.width,
                       decoded.get()->argb_stride * 4, scaled.height, kTurboArgb, kTurboFlags);
  }
  if (rc != 0) {
    const std::string why = tjGetErrorStr2(tj.h);
    if (tjGetErrorCode(tj.h) != TJERR_WARNING) throw undecodable(lowerFirst(why));
    // A file cut short decodes with its missing part grey; sending that would cost the user a
    // recognition of half a page, so it is refused. Other warnings (stray bytes between
    // segments, common in camera files) leave a good image.
    if (why.find("Premature end") != std::string::npos) throw undecodable("the JPEG file is cut short");
  }
  decoded.resize(storedTarget);
  if (orientation >= 2 && orientation <= 8) return orient(decoded, orientation);
  return decoded;
}

Picture ownedAt(Picture view, Size target) {
  if (view.size() == target) return view.copy();
  view.resize(target);  // the resized picture owns its pixels
  return view;
}

Picture decodeWithQt(std::string_view bytes, ImageKind kind) {
  const char* format = kind == ImageKind::Png ? "png" : "bmp";
  const std::optional<PixelSize> stated = kind == ImageKind::Png ? pngHeaderSize(bytes) : bmpHeaderSize(bytes);
  if (!stated || stated->width <= 0 || stated->height <= 0) {
    throw undecodable(std::string("the ") + (kind == ImageKind::Png ? "PNG" : "BMP") + " header gives no size");
  }
  if (stated->width * stated->height > kMaxDecodedPixels) throw tooLarge(stated->width, stated->height);

  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  reader.setAutoTransform(false);  // only JPEG input has its orientation honoured
  reader.setAllocationLimit(static_cast<int>(kMaxDecodedPixels * 8 / (1 << 20)));
  const QSize declared = reader.size();
  if (declared.isValid() && std::int64_t{declared.width()} * declared.height() > kMaxDecodedPixels) {
    throw tooLarge(declared.width(), declared.height());
  }
  QImage image;
  if (!reader.read(&image) || image.isNull()) throw undecodable(lowerFirst(reader.errorString().toStdString()));
  // Format_ARGB32 (not premultiplied) and Format_RGB32 (alpha 0xFF) are 0xAARRGGBB words, the
  // layout libwebp works in, so the decoded pixels are used where they are.
  image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (image.isNull()) throw outOfMemory();
  Picture view = Picture::view(reinterpret_cast<std::uint32_t*>(image.bits()), image.width(), image.height(),
                               static_cast<int>(image.bytesPerLine() / 4));
  return ownedAt(std::move(view), workingSize(image.width(), image.height()));
}

struct AnimDecoder {
  WebPAnimDecoder* d;
  ~AnimDecoder() { WebPAnimDecoderDelete(d); }
};

Picture decodeWebP(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) throw NativeError("failed to start the WebP decoder");
  if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK) {
    throw undecodable("the WebP header cannot be read");
  }
  const int width = config.input.width;
  const int height = config.input.height;
  const Size target = workingSize(width, height);

  if (config.input.has_animation) {
    // An animation is sent as its first frame, as a browser shows it before it plays.
    if (std::int64_t{width} * height > kMaxDecodedPixels) throw tooLarge(width, height);
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) throw NativeError("failed to start the WebP decoder");
    options.color_mode = kWebPArgb;
    options.use_threads = 0;
    WebPData webp{data, bytes.size()};
    AnimDecoder anim{WebPAnimDecoderNew(&webp, &options)};
    if (anim.d == nullptr) throw undecodable("the WebP animation cannot be read");
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(anim.d, &frame, &timestamp) || frame == nullptr) {
      throw undecodable("the WebP animation has no readable frame");
    }
    return ownedAt(Picture::view(reinterpret_cast<std::uint32_t*>(frame), width, height, width), target);
  }

  // Opaque images are decoded straight at the working size. With transparency the decoder's own
  // scaling would blend the colours of invisible pixels into the visible edges, so those are
  // decoded whole and resampled with the alpha weighting.
  const bool scaleWhileDecoding = !config.input.has_alpha && target != Size{width, height};
  const Size decodedSize = scaleWhileDecoding ? target : Size{width, height};
  if (std::int64_t{decodedSize.width} * decodedSize.height > kMaxDecodedPixels) throw tooLarge(width, height);
  Picture decoded = Picture::allocate(decodedSize.width, decodedSize.height);
  if (scaleWhileDecoding) {
    config.options.use_scaling = 1;
    config.options.scaled_width = target.width;
    config.options.scaled_height = target.height;
  }
  config.output.colorspace = kWebPArgb;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = reinterpret_cast<std::uint8_t*>(decoded.row(0));
  config.output.u.RGBA.stride = decoded.get()->argb_stride * 4;
  config.output.u.RGBA.size = std::size_t(config.output.u.RGBA.stride) * decodedSize.height;
  const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) throw undecodable("the WebP file is cut short");
  if (status != VP8_STATUS_OK) throw undecodable("the WebP data is damaged (decoder status " + std::to_string(status) + ")");
  decoded.resize(target);
  return decoded;
}

Picture decodeWorkingBitmap(std::string_view bytes, std::string_view mimeType) {
  switch (sniffImageKind(bytes)) {
    case ImageKind::Jpeg: return decodeJpeg(bytes, mimeType == "image/jpeg");
    case ImageKind::Png: return decodeWithQt(bytes, ImageKind::Png);
    case ImageKind::Bmp: return decodeWithQt(bytes, ImageKind::Bmp);
    case ImageKind::WebP: return decodeWebP(bytes);
    case ImageKind::Heif:
      throw undecodable("the file holds a HEIC/HEIF image but its name does not end in .heic or .heif");
    case ImageKind::Unknown: break;
  }
  throw undecodable("it is not a JPEG, PNG, WebP or BMP image");
}

// ---- encoding ---------------------------------------------------------------------------------

struct MemoryWriter {
  WebPMemoryWriter w;
  MemoryWriter() { WebPMemoryWriterInit(&w); }
  ~MemoryWriter() { WebPMemoryWriterClear(&w); }
};

// Encodes the working bitmap, or a reduction of it, as lossy WebP. The encoder works from colour
// planes (YUV), made once per size and copied for each encoding, since the encoder may change the
// picture it is given.
class WebPLadderEncoder {
 public:
  explicit WebPLadderEncoder(const Picture& working) : working_(working) {}

  std::string encode(Size size, double quality) {
    if (!planes_ || planesSize_ != size) {
      Picture p = working_.copy();
      p.resize(size);
      if (!WebPPictureARGBToYUVA(p.get(), WEBP_YUV420)) throw outOfMemory();
      p.get()->use_argb = 0;
      planes_ = std::make_unique<Picture>(std::move(p));
      planesSize_ = size;
    }
    Picture pic = planes_->copy();
    WebPConfig config;
    if (!WebPConfigInit(&config)) throw NativeError("failed to start the WebP encoder");
    // Quality 1.0 is lossy WebP at 100, never lossless: a canvas encodes WebP losslessly at 1.0,
    // which makes photos larger than their sources and sends nearly every one down the ladder.
    config.lossless = 0;
    config.quality = static_cast<float>(std::clamp(quality * 100.0, 0.0, 100.0));
    config.method = kWebPMethod;
    config.thread_level = 1;
    MemoryWriter out;
    pic.get()->writer = WebPMemoryWrite;
    pic.get()->custom_ptr = &out.w;
    if (!WebPEncode(&config, pic.get())) {
      if (pic.get()->error_code == VP8_ENC_ERROR_OUT_OF_MEMORY) throw outOfMemory();
      throw NativeError("failed to encode the image as WebP (encoder error " +
                        std::to_string(pic.get()->error_code) + ")");
    }
    return std::string(reinterpret_cast<const char*>(out.w.mem), out.w.size);
  }

 private:
  const Picture& working_;
  std::unique_ptr<Picture> planes_;
  Size planesSize_;
};

struct HeifContext {
  heif_context* ctx = heif_context_alloc();
  ~HeifContext() { heif_context_free(ctx); }
};
struct HeifHandle {
  heif_image_handle* h = nullptr;
  ~HeifHandle() {
    if (h) heif_image_handle_release(h);
  }
};
struct HeifImage {
  heif_image* img = nullptr;
  ~HeifImage() {
    if (img) heif_image_release(img);
  }
};
struct HeifOptions {
  heif_decoding_options* o = heif_decoding_options_alloc();
  ~HeifOptions() { heif_decoding_options_free(o); }
};

std::string heifText(const heif_error& e) {
  std::string text = e.message ? e.message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "error " + std::to_string(int(e.code)) : lowerFirst(text);
}

}  // namespace

// ---- sizes and names --------------------------------------------------------------------------

Size workingSize(std::int64_t width, std::int64_t height) {
  double w = static_cast<double>(std::max<std::int64_t>(width, 1));
  double h = static_cast<double>(std::max<std::int64_t>(height, 1));
  const double maxArea = kMaxCanvasSide * kMaxCanvasSide;
  // Each step halves the longer side's excess over 16384, so the loop ends within a few dozen
  // steps even for an image only just over the area; the bound is a guard, not a rule.
  for (int step = 0; w * h > maxArea && step < 64; ++step) {
    if (w >= h) {
      const double nw = (w + kMaxCanvasSide) / 2;
      h = h * nw / w;
      w = nw;
    } else {
      const double nh = (h + kMaxCanvasSide) / 2;
      w = w * nh / h;
      h = nh;
    }
  }
  double outW = std::floor(w);
  double outH = std::floor(h);
  if (outW > kMaxSide || outH > kMaxSide) {
    if (outW > outH) {
      outH = std::floor(outH / outW * kMaxSide);
      outW = kMaxSide;
    } else {
      outW = std::floor(outW / outH * kMaxSide);
      outH = kMaxSide;
    }
  }
  return {static_cast<int>(std::max(outW, 1.0)), static_cast<int>(std::max(outH, 1.0))};
}

Size jpegDecodeSize(Size source, Size target) {
  // The decoder scales while it decodes; the smallest scale that still covers the target leaves
  // the resampler the least work and never less detail than the target needs.
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  Size best = source;
  for (int i = 0; i < count && factors != nullptr; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;
    const Size s{TJSCALED(source.width, f), TJSCALED(source.height, f)};
    if (s.width >= target.width && s.height >= target.height && s.width <= best.width && s.height <= best.height) {
      best = s;
    }
  }
  return best;
}

Size reducedSize(Size s) {
  return {std::max(1, static_cast<int>(std::floor(s.width * kReductionFactor))),
          std::max(1, static_cast<int>(std::floor(s.height * kReductionFactor)))};
}

std::string baseName(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string mimeTypeForPath(std::string_view path) {
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  const std::string ext = asciiLower(path.substr(dot));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".heic") return "image/heic";
  if (ext == ".heif") return "image/heif";
  return "application/octet-stream";
}

namespace {
bool endsWithHeicName(std::string_view name) {
  if (name.size() < 5) return false;
  const std::string tail = asciiLower(name.substr(name.size() - 5));
  return tail == ".heic" || tail == ".heif";
}
}  // namespace

bool isHeicImage(std::string_view name, std::string_view mimeType) {
  return mimeType == "image/heic" || mimeType == "image/heif" || mimeType == "image/heic-sequence" ||
         mimeType == "image/heif-sequence" || endsWithHeicName(name);
}

std::string preparedName(std::string_view path) {
  std::string name = baseName(path);
  if (endsWithHeicName(name)) name.replace(name.size() - 5, 5, ".jpg");
  return name;
}

// ---- the HEIC converter -----------------------------------------------------------------------

std::string convertHeicToJpeg(std::string_view heif) {
  static const bool initialised = [] {
    heif_init(nullptr);
    return true;
  }();
  (void)initialised;
  HeifContext context;
  if (context.ctx == nullptr) throw outOfMemory();
  heif_error e = heif_context_read_from_memory_without_copy(context.ctx, heif.data(), heif.size(), nullptr);
  if (e.code != heif_error_Ok) throw NativeError("HEIC file could not be read: " + heifText(e));
  const int count = heif_context_get_number_of_top_level_images(context.ctx);
  if (count <= 0) throw NativeError("HEIC file holds no image");
  std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
  heif_context_get_list_of_top_level_image_IDs(context.ctx, ids.data(), count);
  HeifHandle handle;
  e = heif_context_get_image_handle(context.ctx, ids[0], &handle.h);
  if (e.code != heif_error_Ok) throw NativeError("HEIC file could not be read: " + heifText(e));
  const std::int64_t width = heif_image_handle_get_width(handle.h);
  const std::int64_t height = heif_image_handle_get_height(handle.h);
  if (width <= 0 || height <= 0) throw NativeError("HEIC file could not be read: the image has no size");
  if (width * height > kMaxDecodedPixels) throw tooLarge(width, height);

  HeifOptions options;
  if (options.o == nullptr) throw outOfMemory();
  options.o->convert_hdr_to_8bit = 1;
  HeifImage image;
  // Decoded without alpha: the photo is rendered fully opaque before it becomes a JPEG.
  e = heif_decode_image(handle.h, &image.img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.o);
  if (e.code != heif_error_Ok) throw NativeError("HEIC image could not be decoded: " + heifText(e));
  int stride = 0;
  const std::uint8_t* pixels = heif_image_get_plane_readonly(image.img, heif_channel_interleaved, &stride);
  const int w = heif_image_get_width(image.img, heif_channel_interleaved);
  const int h = heif_image_get_height(image.img, heif_channel_interleaved);
  if (pixels == nullptr || w <= 0 || h <= 0) throw NativeError("HEIC image could not be decoded: no pixels");

  TurboHandle tj(tjInitCompress());
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.h, pixels, w, stride, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, kHeicJpegQuality, 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, [](unsigned char* p) { tjFree(p); });
  if (rc != 0) throw NativeError(std::string("HEIC image could not be encoded as JPEG: ") + tjGetErrorStr2(tj.h));
  return std::string(reinterpret_cast<const char*>(jpeg), size);
}

// ---- the whole preparation --------------------------------------------------------------------

PreparedImage prepareImageBytes(std::string_view path, std::string_view bytes) {
  if (bytes.empty()) throw NativeError("Image source returned no data");
  PreparedImage out;
  out.name = baseName(path);
  std::string type = mimeTypeForPath(path);
  std::string converted;
  std::string_view input = bytes;
  if (isHeicImage(out.name, type)) {
    converted = convertHeicToJpeg(bytes);
    input = converted;
    out.name = preparedName(path);
    type = "image/jpeg";
  }
  if (type.rfind("image", 0) != 0) throw NativeError("The file given is not an image");

  const Picture working = decodeWorkingBitmap(input, type);
  // The output must not be larger than what the compressor was handed: the file itself, or the
  // JPEG a HEIC/HEIF photo was converted to.
  const std::size_t inputSize = input.size();
  converted.clear();
  converted.shrink_to_fit();

  WebPLadderEncoder encoder(working);
  Size size = working.size();
  double quality = 1.0;
  out.bytes = encoder.encode(size, quality);
  out.encodes.push_back({size.width, size.height, quality, out.bytes.size()});
  const bool overCeiling = out.bytes.size() > kMaxOutputBytes;
  auto fits = [&] { return out.bytes.size() <= kMaxOutputBytes && out.bytes.size() <= inputSize; };
  for (int i = 0; i < kMaxReductions && !fits(); ++i) {
    // Only a result over the ceiling costs resolution; one merely larger than its source is
    // brought down by quality alone.
    if (overCeiling) size = reducedSize(size);
    quality *= kReductionFactor;
    out.bytes = encoder.encode(size, quality);
    out.encodes.push_back({size.width, size.height, quality, out.bytes.size()});
  }
  out.type = "image/webp";
  out.width = size.width;
  out.height = size.height;
  return out;
}

// ---- one at a time ----------------------------------------------------------------------------

SerialGate::Turn SerialGate::enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  turnEnded_.wait(lock, [&] { return serving_ == ticket; });
  return Turn(*this);
}

SerialGate& preparationGate() {
  static SerialGate gate;
  return gate;
}

std::uint64_t SerialGate::queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextTicket_ - serving_;
}

SerialGate::Turn::~Turn() {
  {
    std::lock_guard<std::mutex> lock(gate_.mutex_);
    ++gate_.serving_;
  }
  gate_.turnEnded_.notify_all();
}

}  // namespace quillan::image
