// A key combination that reaches the program while other programs have the focus: an X11
// passive key grab on the root window, or a Windows hot key.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/desktop/shortcut.h"

namespace quillan::desktop {

// Lives on the GUI thread; every method must be called there.
class GlobalShortcut : public QAbstractNativeEventFilter {
 public:
  explicit GlobalShortcut(std::function<void()> triggered);
  ~GlobalShortcut() override;
  GlobalShortcut(const GlobalShortcut&) = delete;
  GlobalShortcut& operator=(const GlobalShortcut&) = delete;

  // Whether this system lets a program take a key combination from all others (X11, Windows;
  // not Wayland, where only the compositor may).
  static bool supported();

  // Takes `shortcut` in place of the current one; nothing gives it up. Returns "" on success,
  // else why it failed (another program holds the combination); the old one is then given up
  // too, so the program never holds a combination the user no longer sees.
  std::string set(const std::optional<Shortcut>& shortcut);
  const std::optional<Shortcut>& current() const { return current_; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void release();

  std::function<void()> triggered_;
  std::optional<Shortcut> current_;
  bool filterInstalled_ = false;
  // X11
  std::uint8_t keycode_ = 0;
  std::uint16_t x11Modifiers_ = 0;
  std::vector<std::uint32_t> roots_;
  // Windows
  int hotKeyId_ = 0;
};

}  // namespace quillan::desktop
