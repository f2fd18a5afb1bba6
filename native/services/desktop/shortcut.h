// The capture shortcut as text ("Ctrl+Alt+Q") and what each platform's key grab needs of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::desktop {

enum ShortcutModifier : unsigned {
  kModCtrl = 1,
  kModAlt = 2,
  kModShift = 4,
  kModMeta = 8,  // the Windows / Super key
};

struct Shortcut {
  unsigned modifiers = 0;
  // The key in its canonical name: "A"–"Z", "0"–"9", "F1"–"F24", "Space", "Print", "Insert", "Pause".
  std::string key;
  bool operator==(const Shortcut&) const = default;
};

// Reads "Ctrl+Alt+Q", in any letter case and with spaces around the parts. Modifier names:
// Ctrl/Control, Alt, Shift, Meta/Super/Win. A usable shortcut holds Ctrl, Alt or Meta (Shift
// alone would take a capital letter from every program) and exactly one key, and is none of the
// common editing and system shortcuts (Ctrl+A, Ctrl+C, Ctrl+V, Ctrl+X, Ctrl+Z, Ctrl+Y,
// Ctrl+Shift+Z, Ctrl+Shift+V, Alt+F4, Alt+Tab, Alt+Shift+Tab, Ctrl+Alt+Delete), which a
// global grab would take from every program. On failure returns nothing and says why in `error`.
std::optional<Shortcut> parseShortcut(std::string_view text, std::string* error = nullptr);

// The canonical text: modifiers in the order Ctrl, Alt, Shift, Meta, then the key.
std::string shortcutText(const Shortcut& shortcut);

// The default capture shortcut of this platform. Ctrl+Alt+Q on X11. Windows reads Ctrl+Alt as
// AltGr, and AltGr+Q types "@" on German and several other keyboards, so a Ctrl+Alt+Q hot key
// would swallow that character in every program; Shift is added there.
Shortcut defaultCaptureShortcut();

// ---- X11 ---------------------------------------------------------------------------------
struct X11Grab {
  std::uint32_t keysym = 0;
  std::uint16_t modifiers = 0;  // core protocol masks: Shift 1, Control 4, Mod1 (Alt) 8, Mod4 (Super) 64
};
X11Grab x11GrabOf(const Shortcut& shortcut);
// A grab sees Caps Lock and Num Lock as modifiers: the grab is made once per combination of
// them, so the shortcut works whether they are on or off.
std::vector<std::uint16_t> x11GrabVariants(std::uint16_t modifiers);
// Whether a key event's state means exactly these modifiers (lock keys ignored).
bool x11StateMatches(std::uint16_t state, std::uint16_t modifiers);

// ---- Windows -----------------------------------------------------------------------------
struct WinHotKey {
  unsigned modifiers = 0;  // MOD_ALT 1, MOD_CONTROL 2, MOD_SHIFT 4, MOD_WIN 8, MOD_NOREPEAT 0x4000
  unsigned virtualKey = 0;
};
WinHotKey winHotKeyOf(const Shortcut& shortcut);

}  // namespace quillan::desktop
