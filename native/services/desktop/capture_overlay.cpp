/*
 * Runs an interactive area capture with Qt. begin creates a session that owns itself, hides the
 * main window if it was shown, and then lets freezeAndShow grab every screen and open one
 * frameless CaptureOverlay per screen. The overlays paint their frozen picture and pass mouse and
 * key input to the shared AreaCapture. That session keeps the drag corners and the current
 * CapturePlan, which the overlays read back whenever they repaint. finish runs at most once: it
 * removes the overlays, restores the window, schedules the session's deletion and hands the
 * composed image, or a null image, to the callback.
 */
#include "services/desktop/capture_overlay.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace quillan::desktop {

// One frozen screen under a dimmed veil, the selection cut out of the veil.
class CaptureOverlay : public QWidget {
 public:
  // create() runs before setScreen so that windowHandle() exists and the window can be moved onto
  // its screen before its geometry is set.
  CaptureOverlay(AreaCapture* session, QScreen* screen, const ScreenPicture& where, const QImage& picture)
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::X11BypassWindowManagerHint | Qt::Tool),
        session_(session),
        where_(where) {
    // Closing an overlay must neither quit the application nor delete it; the session deletes the
    // overlays itself in finish.
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Every paint starts by drawing the frozen picture over the whole widget, so Qt need not clear
    // the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::CrossCursor);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    frozen_ = QPixmap::fromImage(picture);
    // Painted at the screen's own ratio, the picture lands pixel for pixel.
    if (where.width > 0) frozen_.setDevicePixelRatio(static_cast<double>(where.pixelWidth) / where.width);
    create();
    if (windowHandle()) windowHandle()->setScreen(screen);
    setGeometry(where.x, where.y, where.width, where.height);
  }

 protected:
  // The global selection is shifted into this overlay's local units and clipped to it; when it
  // misses this screen, the result is empty and the whole screen is veiled.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawPixmap(0, 0, frozen_);
    const QColor veil(0, 0, 0, 110);
    QRectF sel;
    if (session_->hasSelection()) {
      const AreaRect a = session_->selection();
      sel = QRectF(a.x - where_.x, a.y - where_.y, a.width, a.height).intersected(QRectF(rect()));
    }
    if (sel.isEmpty()) {
      p.fillRect(rect(), veil);
    } else {
      // toAlignedRect rounds outward, so no strip of veil is left inside a selection that ends
      // between units.
      QRegion outside = QRegion(rect()).subtracted(QRegion(sel.toAlignedRect()));
      for (const QRect& r : outside) p.fillRect(r, veil);
      p.setPen(QPen(QColor(59, 130, 246), 2));
      p.setBrush(Qt::NoBrush);
      // The outline sits one unit outside the selection, so the 2-unit pen does not cover the
      // selected pixels.
      p.drawRect(sel.adjusted(-1, -1, 1, 1));
      const CapturePlan& plan = session_->plan();
      if (!plan.empty()) {
        // The label shows the output size in real pixels from the plan, not the size in units.
        const QString size = QString("%1 × %2").arg(plan.width).arg(plan.height);
        drawLabel(p, size, QPointF(sel.left(), sel.bottom() + 6), false);
      }
    }
    drawLabel(p, session_->hint(), QPointF(width() / 2.0, 24), true);
  }

  // The right button cancels at any time; a left press starts a new drag and discards the previous
  // plan.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::RightButton) {
      session_->cancel();
    } else if (e->button() == Qt::LeftButton) {
      session_->pressAt(e->globalPosition());
    }
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    // buttons() gives the buttons held during the move, so plain pointer motion (tracked for the
    // cursor) does not change the selection.
    if (e->buttons() & Qt::LeftButton) session_->dragTo(e->globalPosition());
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) session_->releaseAt(e->globalPosition());
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) {
      session_->cancel();
      return;
    }
    // Enter works only while no drag is in progress; it takes the screen of the overlay that holds
    // the keyboard, which freezeAndShow chose as the one under the pointer.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !session_->hasSelection()) {
      session_->takeScreen(where_);
      return;
    }
    QWidget::keyPressEvent(e);
  }

 private:
  // The box is sized from the text's metrics plus padding, anchored by its left edge or its
  // centre, then pushed back 4 units inside the right, bottom and left edges; the top edge is not
  // checked.
  void drawLabel(QPainter& p, const QString& text, QPointF anchor, bool centred) {
    if (text.isEmpty()) return;
    QFont font = p.font();
    font.setPointSizeF(11);
    p.setFont(font);
    const QFontMetrics fm(font);
    const QRectF box(0, 0, fm.horizontalAdvance(text) + 24, fm.height() + 12);
    QRectF placed = box.translated(centred ? anchor.x() - box.width() / 2 : anchor.x(), anchor.y());
    if (placed.bottom() > height()) placed.moveBottom(height() - 4.0);
    if (placed.right() > width()) placed.moveRight(width() - 4.0);
    if (placed.left() < 0) placed.moveLeft(4.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(17, 24, 39, 220));
    p.drawRoundedRect(placed, 6, 6);
    p.setPen(Qt::white);
    p.drawText(placed, Qt::AlignCenter, text);
  }

  AreaCapture* session_;
  ScreenPicture where_;
  QPixmap frozen_;
};

AreaCapture::AreaCapture(QWidget* mainWindow, QString hint, std::function<void(QImage)> done)
    : mainWindow_(mainWindow), hint_(std::move(hint)), done_(std::move(done)) {}

// The session has no parent and is deleted only by finish. If the application quits mid-capture,
// the quit connection cancels the session, so `done` still receives a null image.
void AreaCapture::begin(QWidget* mainWindow, const QString& hint, std::function<void(QImage)> done) {
  auto* session = new AreaCapture(mainWindow, hint, std::move(done));
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, session, &AreaCapture::cancel);
  session->windowWasShown_ = mainWindow && mainWindow->isVisible() && !mainWindow->isMinimized();
  if (session->windowWasShown_) {
    mainWindow->hide();
    // The screen must have redrawn what the window covered before it is frozen; there is no
    // portable signal for that, so give the other programs a moment to repaint.
    QTimer::singleShot(350, session, &AreaCapture::freezeAndShow);
  } else {
    // Even with zero delay, freezing waits for the event loop, so begin returns before any screen
    // is grabbed.
    QTimer::singleShot(0, session, &AreaCapture::freezeAndShow);
  }
}

void AreaCapture::freezeAndShow() {
  // A cancel during the delay has already finished the session, and the timer can still fire
  // before the deferred deletion; in that case nothing is frozen.
  if (finished_) return;
  const QList<QScreen*> screens = QGuiApplication::screens();
  for (QScreen* screen : screens) {
    const QRect g = screen->geometry();
    QImage picture = screen->grabWindow(0).toImage();
    // The ratio is reset to 1 so later drawing treats the grab as plain pixels; each overlay sets
    // its own ratio on its copy.
    picture.setDevicePixelRatio(1);
    // Null grabs are skipped before anything is pushed, so screens_, pictures_ and overlays_ stay
    // aligned index for index.
    if (picture.isNull()) continue;
    screens_.push_back(ScreenPicture{g.x(), g.y(), g.width(), g.height(), picture.width(), picture.height()});
    pictures_.push_back(picture);
    overlays_.push_back(new CaptureOverlay(this, screen, screens_.back(), picture));
  }
  // If no screen could be grabbed, the capture ends at once, just like a cancel.
  if (overlays_.empty()) {
    finish(QImage());
    return;
  }
  for (CaptureOverlay* overlay : overlays_) overlay->show();
  // Keys go to the overlay under the pointer; the keyboard is grabbed so that Escape arrives
  // even where no window manager hands out the focus.
  CaptureOverlay* focus = overlays_.front();
  // If several screens contain the pointer, the last one wins; if none does, the first overlay
  // keeps the focus.
  for (std::size_t i = 0; i < screens_.size(); ++i) {
    const ScreenPicture& s = screens_[i];
    if (QRect(s.x, s.y, s.width, s.height).contains(QCursor::pos())) focus = overlays_[i];
  }
  focus->raise();
  focus->activateWindow();
  focus->setFocus();
  focus->grabKeyboard();
}

// Right after a press both corners are equal, so the selection has zero size until the pointer
// moves.
AreaRect AreaCapture::selection() const { return spanOf(start_.x(), start_.y(), current_.x(), current_.y()); }

void AreaCapture::pressAt(QPointF global) {
  dragging_ = true;
  start_ = current_ = global;
  plan_ = CapturePlan{};
  repaintOverlays();
}

void AreaCapture::dragTo(QPointF global) {
  if (!dragging_) return;
  current_ = global;
  plan_ = planCapture(screens_, selection());
  repaintOverlays();
}

// The plan is recomputed at the release point; one below the minimum size returns the session to
// waiting, with no selection drawn.
void AreaCapture::releaseAt(QPointF global) {
  if (!dragging_) return;
  current_ = global;
  plan_ = planCapture(screens_, selection());
  if (!isUsableArea(plan_)) {
    // A click, not a drag: keep waiting for one.
    dragging_ = false;
    plan_ = CapturePlan{};
    repaintOverlays();
    return;
  }
  // The argument is evaluated before the call, so the image is composed before finish clears
  // pictures_.
  finish(composeCapture(plan_, pictures_));
}

void AreaCapture::cancel() { finish(QImage()); }

// The plan covers exactly that screen's rectangle; if the plan is empty, the session keeps
// waiting.
void AreaCapture::takeScreen(const ScreenPicture& screen) {
  plan_ = planCapture(screens_, AreaRect{static_cast<double>(screen.x), static_cast<double>(screen.y),
                                         static_cast<double>(screen.width), static_cast<double>(screen.height)});
  if (plan_.empty()) return;
  finish(composeCapture(plan_, pictures_));
}

void AreaCapture::repaintOverlays() {
  for (CaptureOverlay* overlay : overlays_) overlay->update();
}

// The finished_ guard makes later calls no-ops, such as a quit after a cancel or a release after
// an Enter.
void AreaCapture::finish(QImage result) {
  if (finished_) return;
  finished_ = true;
  for (CaptureOverlay* overlay : overlays_) {
    overlay->releaseKeyboard();
    overlay->hide();
    overlay->deleteLater();
  }
  overlays_.clear();
  pictures_.clear();
  if (windowWasShown_ && mainWindow_) {
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->activateWindow();
  }
  // The callback is moved into a local first, so it is taken only once. deleteLater defers the
  // deletion to the event loop, so the session is still alive while the callback runs.
  auto done = std::move(done_);
  deleteLater();
  if (done) done(std::move(result));
}

// The output starts as opaque white, so parts of the area outside every screen stay blank. Smooth
// transform softens parts that are scaled up from coarser screens. A part naming a screen without
// a picture is skipped.
QImage composeCapture(const CapturePlan& plan, const std::vector<QImage>& pictures) {
  if (plan.empty()) return QImage();
  QImage out(plan.width, plan.height, QImage::Format_RGB32);
  out.fill(Qt::white);
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  for (const CapturePart& part : plan.parts) {
    if (part.screen >= pictures.size()) continue;
    const PixelRect& s = part.source;
    const PixelRect& t = part.target;
    p.drawImage(QRect(t.x, t.y, t.width, t.height), pictures[part.screen], QRect(s.x, s.y, s.width, s.height));
  }
  p.end();
  return out;
}

}  // namespace quillan::desktop
