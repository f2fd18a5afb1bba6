// Taking an area of the screen: the main window steps aside, every screen is frozen as it
// is, and the user drags a rectangle over the frozen picture; Escape or the right button
// cancels, Enter takes the whole screen under the pointer. The rectangle is cut from the
// screens' real pixels (capture_geometry).
#pragma once

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "services/desktop/capture_geometry.h"

namespace quillan::desktop {

class CaptureOverlay;

class AreaCapture : public QObject {
  Q_OBJECT
 public:
  // Starts a capture; GUI thread only. `mainWindow` (may be null) is hidden while the screens
  // are frozen and the area chosen, and shown again afterwards if it was shown before.
  // `hint` is the instruction shown at the top of every screen. `done` receives the area's
  // picture, or a null image when the user cancelled; it runs once, on the GUI thread, after
  // the window is back.
  static void begin(QWidget* mainWindow, const QString& hint, std::function<void(QImage)> done);

  // Called by the overlays.
  void pressAt(QPointF global);
  void dragTo(QPointF global);
  void releaseAt(QPointF global);
  void cancel();
  // Takes a whole screen: the keyboard's way to capture without a mouse.
  void takeScreen(const ScreenPicture& screen);
  // The current selection in global units, or an empty rectangle.
  bool hasSelection() const { return dragging_; }
  AreaRect selection() const;
  const CapturePlan& plan() const { return plan_; }
  const QString& hint() const { return hint_; }

 private:
  AreaCapture(QWidget* mainWindow, QString hint, std::function<void(QImage)> done);
  void freezeAndShow();
  void finish(QImage result);
  void repaintOverlays();

  QWidget* mainWindow_;
  bool windowWasShown_ = false;
  QString hint_;
  std::function<void(QImage)> done_;
  std::vector<ScreenPicture> screens_;
  std::vector<QImage> pictures_;
  std::vector<CaptureOverlay*> overlays_;
  bool dragging_ = false;
  bool finished_ = false;
  QPointF start_, current_;
  CapturePlan plan_;
};

// Draws the planned parts of the screens' pictures into one image (blank white elsewhere).
QImage composeCapture(const CapturePlan& plan, const std::vector<QImage>& pictures);

}  // namespace quillan::desktop
