/*
 * Tests how a selected desktop area, given in desktop units, is turned into a capture plan and
 * then a picture. planCapture takes the screens and the area and returns the output size plus one
 * part per screen the area touches. Each part has a source rectangle in that screen's real pixels
 * and a target rectangle in the output. composeCapture then takes the plan and one image per
 * screen, in the same order, and fills the output. isUsableArea rejects plans too small to count
 * as a drag.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "services/desktop/capture_geometry.h"
#include "services/desktop/capture_overlay.h"

namespace quillan::desktop {
namespace {

// screen indexes the case's screens list; source is in that screen's real pixels, target is where
// those pixels land in the output picture.
struct Expected {
  std::size_t screen;
  PixelRect source, target;
};

struct Case {
  const char* what;
  std::vector<ScreenPicture> screens;
  AreaRect area;
  // Expected output size in pixels, at the finest scale among the screens the area touches.
  int width, height;
  std::vector<Expected> parts;
};

TEST(CapturePlan, CutsEachScreenAtItsRealPixels) {
  // The first four numbers place and size the screen in desktop units; the last two are its real
  // pixel size, so the scale is their ratio, e.g. 1920 / 960 = 2.
  const ScreenPicture fullHd{0, 0, 1920, 1080, 1920, 1080};
  const ScreenPicture retina{0, 0, 960, 540, 1920, 1080};     // 200 %
  const ScreenPicture oneAndHalf{0, 0, 1280, 720, 1920, 1080};  // 150 %
  // At 1.25, area {101, 3, 7, 9} gives x 126.25 floored to 126 and end 108 × 1.25 = 135, so 9
  // pixels; y runs from 3.75 floored to 3 up to 15, so 12.
  const ScreenPicture quarter{0, 0, 1536, 864, 1920, 1080};     // 125 %
  const ScreenPicture rightFullHd{1920, 0, 1920, 1080, 1920, 1080};
  // Scale 2560 / 1280 = 2, placed right of a 1920-unit screen; the area at x 1900 crosses onto it,
  // so its part starts at column 0 and row 100 × 2 = 200.
  const ScreenPicture rightRetina{1920, 0, 1280, 720, 2560, 1440};
  const ScreenPicture belowFullHd{0, 1080, 1920, 1080, 1920, 1080};
  // Fractional edges round outward: with area {10.25, 20, 100, 50.5} at 200 %, x 20.5 floors to 20
  // and 220.5 ceils to 221, giving 201; y 40 to 141 gives 101.
  const Case cases[] = {
      {"one screen at 100 %", {fullHd}, {10, 20, 100, 50}, 100, 50, {{0, {10, 20, 100, 50}, {0, 0, 100, 50}}}},
      {"200 %: every unit is two pixels", {retina}, {100, 50, 30, 10}, 60, 20, {{0, {200, 100, 60, 20}, {0, 0, 60, 20}}}},
      {"200 %: a drag ending inside a pixel keeps it",
       {retina},
       {10.25, 20, 100, 50.5},
       201,
       101,
       {{0, {20, 40, 201, 101}, {0, 0, 201, 101}}}},
      {"150 %", {oneAndHalf}, {100, 100, 200, 100}, 300, 150, {{0, {150, 150, 300, 150}, {0, 0, 300, 150}}}},
      {"125 %, odd units", {quarter}, {101, 3, 7, 9}, 9, 12, {{0, {126, 3, 9, 12}, {0, 0, 9, 12}}}},
      {"dragged up and to the left", {fullHd}, {110, 70, -100, -50}, 100, 50, {{0, {10, 20, 100, 50}, {0, 0, 100, 50}}}},
      {"two screens side by side at 100 %",
       {fullHd, rightFullHd},
       {1900, 100, 40, 20},
       40,
       20,
       {{0, {1900, 100, 20, 20}, {0, 0, 20, 20}}, {1, {0, 100, 20, 20}, {20, 0, 20, 20}}}},
      {"100 % beside 200 %: the result takes the finer scale",
       {fullHd, rightRetina},
       {1900, 100, 40, 20},
       80,
       40,
       {{0, {1900, 100, 20, 20}, {0, 0, 40, 40}}, {1, {0, 200, 40, 40}, {40, 0, 40, 40}}}},
      {"screens stacked", {fullHd, belowFullHd}, {5, 1070, 10, 20}, 10, 20,
       {{0, {5, 1070, 10, 10}, {0, 0, 10, 10}}, {1, {5, 0, 10, 10}, {0, 10, 10, 10}}}},
      {"partly beyond the last screen: the rest stays blank",
       {fullHd},
       {1900, 1070, 100, 100},
       100,
       100,
       {{0, {1900, 1070, 20, 10}, {0, 0, 20, 10}}}},
      {"the whole screen at 200 %", {retina}, {0, 0, 960, 540}, 1920, 1080, {{0, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CapturePlan plan = planCapture(c.screens, c.area);
    EXPECT_EQ(plan.width, c.width);
    EXPECT_EQ(plan.height, c.height);
    // Stops this case before the loop below could index past the end of plan.parts.
    ASSERT_EQ(plan.parts.size(), c.parts.size());
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(plan.parts[i].screen, c.parts[i].screen);
      EXPECT_EQ(plan.parts[i].source, c.parts[i].source) << "part " << i;
      EXPECT_EQ(plan.parts[i].target, c.parts[i].target) << "part " << i;
    }
  }
}

// Covers an area off every screen, a zero-width area, no screens at all, and a screen of zero
// size; each must yield an empty plan.
TEST(CapturePlan, NothingOutsideTheScreensOrWithoutArea) {
  const std::vector<ScreenPicture> screens{{0, 0, 1920, 1080, 1920, 1080}};
  EXPECT_TRUE(planCapture(screens, {2000, 10, 50, 50}).empty());
  EXPECT_TRUE(planCapture(screens, {10, 10, 0, 50}).empty());
  EXPECT_TRUE(planCapture({}, {10, 10, 50, 50}).empty());
  EXPECT_TRUE(planCapture({{0, 0, 0, 0, 0, 0}}, {10, 10, 50, 50}).empty());
}

TEST(CapturePlan, AClickIsNoArea) {
  const std::vector<ScreenPicture> screens{{0, 0, 1920, 1080, 1920, 1080}};
  // A half-unit drag still rounds outward to one pixel, 10 to 11. A 3 × 40 area is also refused,
  // while 4 × 4 passes.
  EXPECT_FALSE(isUsableArea(planCapture(screens, {10, 10, 0.5, 0.5})));
  EXPECT_FALSE(isUsableArea(planCapture(screens, {10, 10, 3, 40})));
  EXPECT_TRUE(isUsableArea(planCapture(screens, {10, 10, 4, 4})));
  // Two units at 200 % are four real pixels.
  EXPECT_TRUE(isUsableArea(planCapture({{0, 0, 960, 540, 1920, 1080}}, {10, 10, 2, 2})));
}

TEST(CapturePlan, ComposesThePartsIntoOnePicture) {
  // A red 100 % screen beside a blue 200 % one; the area spans both.
  QImage left(1920, 1080, QImage::Format_RGB32);
  left.fill(Qt::red);
  QImage right(2560, 1440, QImage::Format_RGB32);
  right.fill(Qt::blue);
  // This pixel is the top-left of the right screen's part, so it must appear at output column 40
  // if the part is copied unscaled.
  right.setPixelColor(0, 200, Qt::green);  // the first pixel of the area on the right screen
  const CapturePlan plan = planCapture({{0, 0, 1920, 1080, 1920, 1080}, {1920, 0, 1280, 720, 2560, 1440}},
                                       {1900, 100, 40, 20});
  const QImage out = composeCapture(plan, {left, right});
  ASSERT_EQ(out.size(), QSize(80, 40));
  EXPECT_EQ(out.pixelColor(0, 0), QColor(Qt::red));
  // The left screen's 20 × 20 pixels fill a 40 × 40 target, so red reaches column 39 and row 39.
  EXPECT_EQ(out.pixelColor(39, 39), QColor(Qt::red));
  EXPECT_EQ(out.pixelColor(40, 0), QColor(Qt::green));  // copied pixel for pixel, not scaled
  EXPECT_EQ(out.pixelColor(79, 39), QColor(Qt::blue));
}

TEST(CapturePlan, BlankWhereNoScreenIs) {
  QImage screen(100, 100, QImage::Format_RGB32);
  screen.fill(Qt::black);
  // The area reaches 10 units past both edges, so only the output's top-left 10 × 10 pixels come
  // from the screen.
  const QImage out = composeCapture(planCapture({{0, 0, 100, 100, 100, 100}}, {90, 90, 20, 20}), {screen});
  ASSERT_EQ(out.size(), QSize(20, 20));
  EXPECT_EQ(out.pixelColor(5, 5), QColor(Qt::black));
  // Output pixels no screen covers come out white.
  EXPECT_EQ(out.pixelColor(15, 15), QColor(Qt::white));
}

}  // namespace
}  // namespace quillan::desktop
