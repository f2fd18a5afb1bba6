/*
 * Maps a rectangle dragged in global units onto the real pixels of the screens' pictures.
 * planCapture first puts the area's corners in order and intersects the area with each usable
 * screen. It takes the highest pixels-per-unit among the screens it touches as the output scale.
 * Each overlap is then placed twice: in its own screen's picture (source) and in the output image
 * (target). A plan stores indices into the screens vector it was built from, so it must be drawn
 * with pictures in that same order.
 */
#include "services/desktop/capture_geometry.h"

#include <algorithm>
#include <cmath>

namespace quillan::desktop {

namespace {

// Products like 0.1 * 3 land a hair above or below a whole pixel; that hair must not add or
// drop a pixel.
constexpr double kSlack = 1e-6;

// The slack absorbs rounding noise: a product meant to be 30 that comes out as 29.9999999 floors
// to 30, not 29, and 30.0000001 ceils to 30, not 31.
int floorPixel(double v) { return static_cast<int>(std::floor(v + kSlack)); }
int ceilPixel(double v) { return static_cast<int>(std::ceil(v - kSlack)); }

// Each coordinate is clamped to [0, max] on its own, so a span partly outside the picture is cut
// to its edge, and a span wholly outside gets width or height 0, which planCapture then drops.
PixelRect clampedSpan(int x1, int y1, int x2, int y2, int maxWidth, int maxHeight) {
  x1 = std::clamp(x1, 0, maxWidth);
  x2 = std::clamp(x2, 0, maxWidth);
  y1 = std::clamp(y1, 0, maxHeight);
  y2 = std::clamp(y2, 0, maxHeight);
  return PixelRect{x1, y1, std::max(0, x2 - x1), std::max(0, y2 - y1)};
}

struct Touch {
  std::size_t screen;
  double x1, y1, x2, y2;  // the part of the area on this screen, in units
  double scaleX, scaleY;
};

}  // namespace

AreaRect spanOf(double x1, double y1, double x2, double y2) {
  return AreaRect{std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1)};
}

// Example: screen A covers units 0..1000 at 1000 px and screen B covers 1000..2000 at 1500 px; the
// area x 900..1100 gives outX 1.5, left 1350 and width 300. A's source is 900..1000 and its target
// 0..150 (scaled up); B's source is 0..150 and its target 150..300.
CapturePlan planCapture(const std::vector<ScreenPicture>& screens, const AreaRect& rawArea) {
  CapturePlan plan;
  // Re-spanning turns a negative width or height into a positive one, so callers may pass corners
  // in either order.
  const AreaRect area = spanOf(rawArea.x, rawArea.y, rawArea.x + rawArea.width, rawArea.y + rawArea.height);
  // Written as !(x > 0) so that a NaN size is rejected as well as zero.
  if (!(area.width > 0) || !(area.height > 0)) return plan;

  std::vector<Touch> touched;
  double outX = 0, outY = 0;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const ScreenPicture& s = screens[i];
    // Unusable screens are skipped, but their indices are not renumbered, so each Touch keeps
    // pointing at its place in `screens`.
    if (s.width <= 0 || s.height <= 0 || s.pixelWidth <= 0 || s.pixelHeight <= 0) continue;
    const double x1 = std::max(area.x, static_cast<double>(s.x));
    const double y1 = std::max(area.y, static_cast<double>(s.y));
    const double x2 = std::min(area.x + area.width, static_cast<double>(s.x) + s.width);
    const double y2 = std::min(area.y + area.height, static_cast<double>(s.y) + s.height);
    if (!(x2 > x1) || !(y2 > y1)) continue;
    // Measured from the picture rather than taken from the reported ratio: the picture is what
    // gets cut, whatever the system rounded.
    const double scaleX = static_cast<double>(s.pixelWidth) / s.width;
    const double scaleY = static_cast<double>(s.pixelHeight) / s.height;
    touched.push_back(Touch{i, x1, y1, x2, y2, scaleX, scaleY});
    outX = std::max(outX, scaleX);
    outY = std::max(outY, scaleY);
  }
  if (touched.empty()) return plan;

  // The output image's origin is the area's corner in output-scale pixels; every target is
  // measured from this point.
  const int left = floorPixel(area.x * outX);
  const int top = floorPixel(area.y * outY);
  plan.width = ceilPixel((area.x + area.width) * outX) - left;
  plan.height = ceilPixel((area.y + area.height) * outY) - top;
  if (plan.width <= 0 || plan.height <= 0) return CapturePlan{};

  for (const Touch& t : touched) {
    const ScreenPicture& s = screens[t.screen];
    CapturePart part;
    part.screen = t.screen;
    part.source = clampedSpan(floorPixel((t.x1 - s.x) * t.scaleX), floorPixel((t.y1 - s.y) * t.scaleY),
                              ceilPixel((t.x2 - s.x) * t.scaleX), ceilPixel((t.y2 - s.y) * t.scaleY), s.pixelWidth,
                              s.pixelHeight);
    part.target = clampedSpan(floorPixel(t.x1 * outX) - left, floorPixel(t.y1 * outY) - top,
                              ceilPixel(t.x2 * outX) - left, ceilPixel(t.y2 * outY) - top, plan.width, plan.height);
    if (part.source.width > 0 && part.source.height > 0 && part.target.width > 0 && part.target.height > 0) {
      plan.parts.push_back(part);
    }
  }
  // If every part collapsed to zero size, the whole plan is reset, so its width and height are 0
  // as well.
  if (plan.parts.empty()) return CapturePlan{};
  return plan;
}

// Checked in output pixels: 2 units at scale 2 give 4 pixels and pass, while 3 units at scale 1
// are refused.
bool isUsableArea(const CapturePlan& plan) {
  return !plan.empty() && plan.width >= kMinimumAreaPixels && plan.height >= kMinimumAreaPixels;
}

}  // namespace quillan::desktop
