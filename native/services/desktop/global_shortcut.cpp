/*
 * Keeps one global key combination for the program and runs the callback given at construction
 * when it is pressed, with a Windows and an X11 implementation chosen at build time. set first
 * releases whatever was held, installs the object as Qt's native event filter on first use, then
 * takes the new combination: a thread hot key on Windows, checked passive grabs on each screen's
 * root window on X11. nativeEventFilter compares each native message against the held id or key
 * code and consumes a match after calling the callback. The filter stays installed until
 * destruction; release only drops the held combination.
 */
#include "services/desktop/global_shortcut.h"

#include <QCoreApplication>
#include <QGuiApplication>

#ifdef _WIN32
#include <windows.h>
#else
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <cstdlib>
#endif

namespace quillan::desktop {

GlobalShortcut::GlobalShortcut(std::function<void()> triggered) : triggered_(std::move(triggered)) {}

// The hot key or grabs are given up first, while the object is whole; the filter is removed only
// when an application instance still exists.
GlobalShortcut::~GlobalShortcut() {
  release();
  if (filterInstalled_ && QCoreApplication::instance()) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

#ifdef _WIN32

bool GlobalShortcut::supported() { return true; }

void GlobalShortcut::release() {
  // An id of 0 means nothing is registered; kId is non-zero, so a held hot key is always told
  // apart.
  if (hotKeyId_ != 0) {
    UnregisterHotKey(nullptr, hotKeyId_);
    hotKeyId_ = 0;
  }
  current_.reset();
}

std::string GlobalShortcut::set(const std::optional<Shortcut>& shortcut) {
  release();
  // An empty optional just gives up the current shortcut and reports success.
  if (!shortcut) return "";
  if (!filterInstalled_) {
    QCoreApplication::instance()->installNativeEventFilter(this);
    filterInstalled_ = true;
  }
  const WinHotKey key = winHotKeyOf(*shortcut);
  // A hot key without a window belongs to the GUI thread; its WM_HOTKEY arrives in that
  // thread's queue, which Qt's dispatcher hands to native event filters.
  constexpr int kId = 0x5143;  // any id in 0x0000–0xBFFF that the program does not use otherwise
  // On failure hotKeyId_ and current_ stay cleared by release above, so the old combination is not
  // held either.
  if (!RegisterHotKey(nullptr, kId, key.modifiers, key.virtualKey)) {
    return "the shortcut " + shortcutText(*shortcut) + " is already in use by another program";
  }
  hotKeyId_ = kId;
  current_ = shortcut;
  return "";
}

bool GlobalShortcut::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (hotKeyId_ == 0 || eventType != "windows_generic_MSG") return false;
  const MSG* msg = static_cast<const MSG*>(message);
  // Only WM_HOTKEY with our id is consumed; returning true keeps Qt from dispatching it further.
  if (msg->message != WM_HOTKEY || static_cast<int>(msg->wParam) != hotKeyId_) return false;
  if (triggered_) triggered_();
  return true;
}

#else

namespace {

xcb_connection_t* x11Connection() {
  auto* app = qGuiApp;
  if (!app || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// The first key code that types `keysym` in the current keyboard map, 0 if none does.
std::uint8_t keycodeFor(xcb_connection_t* conn, std::uint32_t keysym) {
  // The whole map from min_keycode to max_keycode comes back row by row, keysyms_per_keycode
  // columns per key code; with min 8 and 7 per code, a match at index 14 is row 2, key code 10.
  const xcb_setup_t* setup = xcb_get_setup(conn);
  const int first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
      conn, xcb_get_keyboard_mapping(conn, static_cast<xcb_keycode_t>(first), static_cast<std::uint8_t>(count)),
      nullptr);
  if (!reply) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int perCode = reply->keysyms_per_keycode;
  std::uint8_t found = 0;
  for (int code = 0; code < count && !found; ++code) {
    for (int col = 0; col < perCode; ++col) {
      if (syms[code * perCode + col] == keysym) {
        found = static_cast<std::uint8_t>(first + code);
        break;
      }
    }
  }
  // The reply is allocated by xcb and must be freed with free.
  std::free(reply);
  return found;
}

}  // namespace

// True only when Qt runs on the xcb platform and exposes the X11 connection; any other platform
// gives false.
bool GlobalShortcut::supported() { return x11Connection() != nullptr; }

void GlobalShortcut::release() {
  xcb_connection_t* conn = x11Connection();
  // Ungrabs every root and modifier variant set grabbed, using the modifiers saved then; without a
  // connection the state is still cleared.
  if (conn && keycode_ != 0) {
    for (std::uint32_t root : roots_) {
      for (std::uint16_t mods : x11GrabVariants(x11Modifiers_)) xcb_ungrab_key(conn, keycode_, root, mods);
    }
    xcb_flush(conn);
  }
  keycode_ = 0;
  x11Modifiers_ = 0;
  roots_.clear();
  current_.reset();
}

std::string GlobalShortcut::set(const std::optional<Shortcut>& shortcut) {
  release();
  if (!shortcut) return "";
  xcb_connection_t* conn = x11Connection();
  if (!conn) return "this system does not let programs take global shortcuts";
  if (!filterInstalled_) {
    QCoreApplication::instance()->installNativeEventFilter(this);
    filterInstalled_ = true;
  }
  const X11Grab grab = x11GrabOf(*shortcut);
  const std::uint8_t keycode = keycodeFor(conn, grab.keysym);
  // A keysym absent from the current keyboard map cannot be grabbed at all.
  if (keycode == 0) return "the keyboard has no key for " + shortcut->key;

  std::vector<std::uint32_t> roots;
  for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn)); it.rem; xcb_screen_next(&it)) {
    roots.push_back(it.data->root);
  }
  // Checked grabs: another client holding the combination answers BadAccess, which must be
  // reported rather than leave a shortcut that silently never fires.
  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint32_t root : roots) {
    for (std::uint16_t mods : x11GrabVariants(grab.modifiers)) {
      cookies.push_back(xcb_grab_key_checked(conn, 1, root, mods, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
  }
  bool refused = false;
  for (xcb_void_cookie_t cookie : cookies) {
    // Every cookie is checked, even after a refusal, so each error reply is freed.
    if (xcb_generic_error_t* error = xcb_request_check(conn, cookie)) {
      refused = true;
      std::free(error);
    }
  }
  // Stored before the refusal check so that release can ungrab the grabs that did succeed.
  keycode_ = keycode;
  x11Modifiers_ = grab.modifiers;
  roots_ = roots;
  if (refused) {
    release();
    return "the shortcut " + shortcutText(*shortcut) + " is already in use by another program";
  }
  current_ = shortcut;
  return "";
}

bool GlobalShortcut::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (keycode_ == 0 || eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The high bit of response_type marks an event sent by another client; masking it lets such a
  // press match too.
  if ((event->response_type & ~0x80) != XCB_KEY_PRESS) return false;
  const auto* press = static_cast<const xcb_key_press_event_t*>(message);
  if (press->detail != keycode_ || !x11StateMatches(press->state, x11Modifiers_)) return false;
  // The grab is on the root windows; a press reported for any other window is not ours.
  bool onRoot = false;
  for (std::uint32_t root : roots_) onRoot = onRoot || press->event == root;
  if (!onRoot) return false;
  if (triggered_) triggered_();
  return true;
}

#endif

}  // namespace quillan::desktop
