#include "shell/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPalette>
#include <QScreen>
#include <QStyleHints>
#include <QWheelEvent>

#include "settings.h"

namespace quillan {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  view_ = new QWebEngineView(this);
  view_->setAcceptDrops(false);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  setCentralWidget(view_);
  setWindowTitle(settings::kAppName);
  setWindowIcon(QIcon(":/icons/app.png"));
  setMinimumSize(1024, 768);
  resize(1280, 800);
  applyTheme();
  // The web view's input goes to an inner widget the engine creates later; filtering at the
  // application catches it wherever it lands.
  qApp->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  auto* w = qobject_cast<QWidget*>(watched);
  if (w && (w == view_ || view_->isAncestorOf(w))) {
    switch (event->type()) {
      case QEvent::Wheel:
        // No zooming by Ctrl+wheel; plain scrolling passes.
        if (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier) return true;
        break;
      case QEvent::NativeGesture:  // pinch zoom
      case QEvent::DragEnter:      // no file drops onto the window
      case QEvent::DragMove:
      case QEvent::Drop:
        event->ignore();
        return true;
      default:
        break;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::centerOnScreen() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());
}

void MainWindow::applyTheme() {
  // The page follows the system's light or dark mode through prefers-color-scheme; the window
  // behind it is transparent so nothing flashes while it loads.
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0, 0, 0, 0));
  setPalette(pal);
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange) applyTheme();
  QMainWindow::changeEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closingHook_ && !closingHook_()) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace quillan
