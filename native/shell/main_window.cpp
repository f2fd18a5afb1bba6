#include "shell/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QWindow>
#include <QPalette>
#include <QScreen>
#include <QStyleHints>
#include <QWheelEvent>
#include <algorithm>

#include "settings.h"
#include "shell/drop_handler.h"
#include "shell/scheme_handler.h"

namespace quillan {

QString windowTitleFor(const QString& pageTitle, const QUrl& pageUrl) {
  const QString appName = QString::fromUtf8(settings::kAppName);
  const QString title = pageTitle.trimmed();
  if (title.isEmpty()) return appName;
  if (!pageUrl.isEmpty() && (title == pageUrl.toString() || title == pageUrl.toDisplayString() ||
                             title == pageUrl.toString(QUrl::RemoveScheme) ||
                             title == pageUrl.host() + pageUrl.path())) {
    return appName;
  }
  // Before the page has loaded the engine names the blank document it starts with.
  for (const QString& scheme : {QString(kPageScheme) + ":", QStringLiteral("about:"), QStringLiteral("data:")}) {
    if (title.startsWith(scheme, Qt::CaseInsensitive)) return appName;
  }
  return title;
}

QSize fittedMinimumSize(QSize wanted, QSize available, QSize frame) {
  if (available.width() <= 0 || available.height() <= 0) return wanted;
  const int width = std::max(1, std::min(wanted.width(), available.width() - std::max(0, frame.width())));
  const int height = std::max(1, std::min(wanted.height(), available.height() - std::max(0, frame.height())));
  return {width, height};
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  view_ = new QWebEngineView(this);
  view_->setAcceptDrops(false);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  setCentralWidget(view_);
  // Drops are taken by the window (see handleDrag); the web view never gets them.
  setAcceptDrops(true);
  setWindowTitle(settings::kAppName);
  // The page names the window: a run shows its progress there.
  connect(view_, &QWebEngineView::titleChanged, this,
          [this](const QString& title) { setWindowTitle(windowTitleFor(title, view_->url())); });
  setWindowIcon(QIcon(":/icons/app.png"));
  resize(1280, 800);
  fitToScreen();
  applyTheme();
  // The web view's input goes to an inner widget the engine creates later; filtering at the
  // application catches it wherever it lands.
  qApp->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  auto* w = qobject_cast<QWidget*>(watched);
  if (w && (w == this || isAncestorOf(w))) {
    switch (event->type()) {
      case QEvent::Wheel:
        // No zooming by Ctrl+wheel; plain scrolling passes.
        if (w != this && (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier)) return true;
        break;
      case QEvent::NativeGesture:  // pinch zoom
        if (w != this) {
          event->ignore();
          return true;
        }
        break;
      case QEvent::DragEnter:
      case QEvent::DragMove:
      case QEvent::DragLeave:
      case QEvent::Drop:
        // Every drag stops here, wherever over the window it is: the web view would navigate to
        // a dropped file or let page script read it.
        return handleDrag(event);
      default:
        break;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::handleDrag(QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      // Decided once per drag: looking at the files again for every move would touch the disk
      // many times a second.
      if (event->type() == QEvent::DragEnter) dragIsFiles_ = dropHandler_ && isFileDropFromOutside(drag);
      if (dragIsFiles_) {
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
      } else {
        drag->ignore();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (!dropHandler_ || !isFileDropFromOutside(drop)) {
        drop->ignore();
        return true;
      }
      drop->setDropAction(Qt::CopyAction);
      drop->accept();
      dropHandler_(localDropPaths(drop->mimeData()));
      return true;
    }
    default:
      event->accept();
      return true;
  }
}

void MainWindow::fitToScreen() {
  QScreen* screen = windowHandle() ? windowHandle()->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QSize frame = isVisible() ? frameGeometry().size() - geometry().size() : QSize(0, 0);
  const QSize available = screen->availableGeometry().size();
  setMinimumSize(fittedMinimumSize(QSize(1024, 768), available, frame));
  // The first size never exceeds the screen either.
  if (!isVisible()) resize(fittedMinimumSize(size(), available, frame));
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!screenHooked_ && windowHandle()) {
    screenHooked_ = true;
    // Moved to another screen, or the screen's work area or scale changed: fit again.
    auto hookScreen = [this](QScreen* screen) {
      if (screen) {
        connect(screen, &QScreen::availableGeometryChanged, this, &MainWindow::fitToScreen, Qt::UniqueConnection);
      }
      fitToScreen();
    };
    connect(windowHandle(), &QWindow::screenChanged, this, hookScreen);
    hookScreen(windowHandle()->screen());
  } else {
    fitToScreen();
  }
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
