// Where a dragged rectangle lies in the real pixels of the screens' pictures.
//
// Qt reports mouse positions in device-independent units; a screen at 150 % shows 1.5 real
// pixels per unit, and screens of different scales sit side by side. The capture is cut from
// each screen's own picture at that screen's real pixels, so text is recognised from what the
// screen actually showed, never from a picture scaled down to units.
#pragma once

#include <cstddef>
#include <vector>

namespace quillan::desktop {

// A rectangle in device-independent units (fractions allowed: a drag on a 150 % screen ends
// between units).
struct AreaRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A rectangle of whole real pixels.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// One screen as it was frozen: where it lies in units and how large its picture is in pixels.
struct ScreenPicture {
  int x = 0, y = 0, width = 0, height = 0;  // geometry in units
  int pixelWidth = 0, pixelHeight = 0;      // the picture's size in real pixels
};

// Cut `source` (pixels of screen `screen`'s picture) and draw it at `target` in the result.
struct CapturePart {
  std::size_t screen = 0;
  PixelRect source;
  PixelRect target;
};

struct CapturePlan {
  int width = 0, height = 0;  // the result's size in pixels; 0 when nothing is covered
  std::vector<CapturePart> parts;
  bool empty() const { return parts.empty() || width <= 0 || height <= 0; }
};

// The rectangle spanned by two corners in any order.
AreaRect spanOf(double x1, double y1, double x2, double y2);

// The plan for `area` (global units) over `screens`. The result takes the finest scale among
// the screens it touches, so no screen's detail is lost; a screen of that scale is copied pixel
// for pixel, others are scaled up to it. Edges are widened to whole pixels (a drag that ends
// half-way into a pixel keeps that pixel). Parts of the area outside every screen stay blank.
CapturePlan planCapture(const std::vector<ScreenPicture>& screens, const AreaRect& area);

// Whether a drag is large enough to be meant as an area: at least this many real pixels each
// way. A click without a drag is not a selection.
inline constexpr int kMinimumAreaPixels = 4;
bool isUsableArea(const CapturePlan& plan);

}  // namespace quillan::desktop
