/*
 * Turns shortcut text such as "Ctrl + Alt + q" into a Shortcut, a modifier bitmask plus a
 * canonical key name, and writes it back as canonical text. It also maps a Shortcut onto the
 * values an X11 key grab and a Windows hot key need. parseShortcut splits the text on '+',
 * lower-cases each part, and reads every part but the last with modifierOf and the last with
 * keyOf. Common system and editing combinations are refused. x11GrabOf and winHotKeyOf translate
 * only the key names keyOf can produce, so the two lists must change together.
 */
#include "services/desktop/shortcut.h"

#include <cctype>

#include "common/text.h"

namespace quillan::desktop {

namespace {

// isspace takes an unsigned char value, so each char is cast first; a negative char would be
// undefined behaviour.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns one kMod bit, or 0 for any other word; parseShortcut treats 0 as "not a modifier".
unsigned modifierOf(const std::string& lower) {
  if (lower == "ctrl" || lower == "control") return kModCtrl;
  if (lower == "alt") return kModAlt;
  if (lower == "shift") return kModShift;
  if (lower == "meta" || lower == "super" || lower == "win") return kModMeta;
  return 0;
}

// The canonical key name, or "" when the key cannot be grabbed.
std::string keyOf(const std::string& lower) {
  // One character: a letter is upper-cased ("q" gives "Q"), a digit is kept, and anything else is
  // refused.
  if (lower.size() == 1) {
    const char c = lower[0];
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    if (c >= '0' && c <= '9') return lower;
    return "";
  }
  // parseShortcut never passes an empty part, and single characters returned above, so lower[1]
  // exists here. The size limit allows at most two digits.
  if (lower[0] == 'f' && lower.size() <= 3) {
    int n = 0;
    for (std::size_t i = 1; i < lower.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(lower[i]))) return "";
      n = n * 10 + (lower[i] - '0');
    }
    // Leading zeros and the range 1 to 24 are checked here: "f12" gives "F12", while "f0", "f05"
    // and "f25" all give "".
    if (lower[1] != '0' && n >= 1 && n <= 24) return "F" + std::to_string(n);
    return "";
  }
  if (lower == "space") return "Space";
  if (lower == "print" || lower == "printscreen" || lower == "prtsc") return "Print";
  if (lower == "insert" || lower == "ins") return "Insert";
  if (lower == "pause") return "Pause";
  return "";
}

// Combinations every program (or the system itself) already gives a meaning: a global grab of one
// would take it from the program the user is typing in. `key` is the lower-case name as typed.
const char* reservedUse(unsigned modifiers, const std::string& key) {
  // Entries listing fewer than three keys leave the rest of the array as nullptr, which the lookup
  // skips.
  struct Reserved {
    unsigned modifiers;
    const char* keys[3];
    const char* use;
  };
  static const Reserved reserved[] = {
      {kModCtrl, {"a"}, "select all"},
      {kModCtrl, {"c"}, "copy"},
      {kModCtrl, {"v"}, "paste"},
      {kModCtrl, {"x"}, "cut"},
      {kModCtrl, {"z"}, "undo"},
      {kModCtrl, {"y"}, "redo"},
      {kModCtrl | kModShift, {"z"}, "redo"},
      {kModCtrl | kModShift, {"v"}, "paste"},
      {kModAlt, {"f4"}, "closing a window"},
      {kModAlt, {"tab"}, "switching windows"},
      {kModAlt | kModShift, {"tab"}, "switching windows"},
      {kModCtrl | kModAlt, {"delete", "del"}, "the system's security screen"},
  };
  // The modifiers must match exactly, so Ctrl+Shift+C is allowed even though Ctrl+C is reserved.
  for (const Reserved& r : reserved) {
    if (r.modifiers != modifiers) continue;
    for (const char* k : r.keys) {
      // The key is compared with the lower-case name as typed, so "Del" and "delete" both match
      // the Ctrl+Alt entry.
      if (k != nullptr && key == k) return r.use;
    }
  }
  return nullptr;
}

// Always returns false. The message is dropped when error is null.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Expects a canonical key name, in which only the function keys begin with 'F'. Returns 0 for any
// other key, and callers test that 0 as false.
int functionKeyNumber(const std::string& key) {
  if (key.size() >= 2 && key[0] == 'F') return std::stoi(key.substr(1));
  return 0;
}

}  // namespace

std::optional<Shortcut> parseShortcut(std::string_view text, std::string* error) {
  Shortcut out;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits on every '+', trimming each part: "Ctrl + Alt+q" gives "Ctrl", "Alt" and "q". A doubled
  // or trailing '+' leaves an empty part.
  for (;;) {
    std::size_t plus = text.find('+', start);
    parts.push_back(trimmed(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Blank text gives a single empty part and gets its own message, before the empty-part check
  // below.
  if (parts.size() == 1 && parts[0].empty()) {
    fail(error, "the shortcut is empty");
    return std::nullopt;
  }
  // Catches a leading, trailing or doubled '+', as in "+Q" or "Ctrl++".
  for (std::string_view part : parts) {
    if (part.empty()) {
      fail(error, "the shortcut " + quoteText(text) + " has an empty part");
      return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string lower = asciiLower(parts[i]);
    const bool last = i + 1 == parts.size();
    // Every part but the last must be a modifier, so "Ctrl+Alt" fails because its last part is a
    // modifier too.
    if (unsigned mod = modifierOf(lower)) {
      if (last) {
        fail(error, "the shortcut " + quoteText(text) + " has no key after its modifiers");
        return std::nullopt;
      }
      // The bitmask detects repeats across spellings: in "Ctrl+Control+Q" the message names
      // "Control".
      if (out.modifiers & mod) {
        fail(error, "the shortcut " + quoteText(text) + " names " + std::string(parts[i]) + " twice");
        return std::nullopt;
      }
      out.modifiers |= mod;
      continue;
    }
    // A non-modifier before the last part is either an unknown word ("Ctl+Q") or a second key
    // ("Ctrl+Q+W"); keyOf tells the two apart.
    if (!last) {
      if (keyOf(lower).empty()) {
        fail(error, quoteText(parts[i]) + " is not a modifier (Ctrl, Alt, Shift or Meta)");
      } else {
        fail(error, "the shortcut " + quoteText(text) + " has more than one key");
      }
      return std::nullopt;
    }
    // This check runs before keyOf, so "Alt+Tab" is reported as reserved even though Tab is not a
    // key keyOf accepts.
    if (const char* use = reservedUse(out.modifiers, lower)) {
      fail(error, "the shortcut " + quoteText(text) + " is a common shortcut (" + use + "); choose another one");
      return std::nullopt;
    }
    out.key = keyOf(lower);
    if (out.key.empty()) {
      fail(error, "the key " + quoteText(parts[i]) + " cannot be used in a shortcut");
      return std::nullopt;
    }
  }
  // Shift alone or no modifier at all is refused: "Shift+F5" and "Q" both fail here.
  if (!(out.modifiers & (kModCtrl | kModAlt | kModMeta))) {
    fail(error, "the shortcut " + quoteText(text) + " needs Ctrl, Alt or Meta");
    return std::nullopt;
  }
  return out;
}

// Any parsed Shortcut parses back from this text to an equal Shortcut, since keyOf maps each
// canonical name back to itself.
std::string shortcutText(const Shortcut& s) {
  std::string out;
  if (s.modifiers & kModCtrl) out += "Ctrl+";
  if (s.modifiers & kModAlt) out += "Alt+";
  if (s.modifiers & kModShift) out += "Shift+";
  if (s.modifiers & kModMeta) out += "Meta+";
  return out + s.key;
}

Shortcut defaultCaptureShortcut() {
#ifdef _WIN32
  return Shortcut{kModCtrl | kModAlt | kModShift, "Q"};
#else
  return Shortcut{kModCtrl | kModAlt, "Q"};
#endif
}

// Letters become lower-case keysyms. A key outside the canonical set leaves keysym at 0.
X11Grab x11GrabOf(const Shortcut& s) {
  X11Grab g;
  if (s.modifiers & kModShift) g.modifiers |= 1;
  if (s.modifiers & kModCtrl) g.modifiers |= 4;
  if (s.modifiers & kModAlt) g.modifiers |= 8;
  if (s.modifiers & kModMeta) g.modifiers |= 64;
  const std::string& k = s.key;
  if (k.size() == 1 && k[0] >= 'A' && k[0] <= 'Z') {
    g.keysym = static_cast<std::uint32_t>(k[0] - 'A' + 'a');  // keysyms of letters are lower case
  } else if (k.size() == 1 && k[0] >= '0' && k[0] <= '9') {
    g.keysym = static_cast<std::uint32_t>(k[0]);
  } else if (int n = functionKeyNumber(k)) {
    g.keysym = 0xffbe + static_cast<std::uint32_t>(n - 1);  // XK_F1 onwards
  } else if (k == "Space") {
    g.keysym = 0x20;
  } else if (k == "Print") {
    g.keysym = 0xff61;
  } else if (k == "Insert") {
    g.keysym = 0xff63;
  } else if (k == "Pause") {
    g.keysym = 0xff13;
  }
  return g;
}

namespace {
constexpr std::uint16_t kLockMask = 2;     // Caps Lock
constexpr std::uint16_t kNumLockMask = 16;  // Mod2, Num Lock on common layouts
// Holds exactly the four masks x11GrabOf can set, so the lock bits never take part in matching.
constexpr std::uint16_t kRelevant = 1 | 4 | 8 | 64;
}  // namespace

// The four variants are: no lock, Caps Lock, Num Lock, and both. An X11 grab matches the state
// exactly, so each variant needs its own grab.
std::vector<std::uint16_t> x11GrabVariants(std::uint16_t modifiers) {
  return {modifiers, static_cast<std::uint16_t>(modifiers | kLockMask),
          static_cast<std::uint16_t>(modifiers | kNumLockMask),
          static_cast<std::uint16_t>(modifiers | kLockMask | kNumLockMask)};
}

// For example, Ctrl+Alt with Num Lock on gives state 4|8|16 = 28, and 28 & kRelevant = 12, which
// matches modifiers 12. An added Shift gives 13, which does not match.
bool x11StateMatches(std::uint16_t state, std::uint16_t modifiers) { return (state & kRelevant) == modifiers; }

WinHotKey winHotKeyOf(const Shortcut& s) {
  WinHotKey h;
  if (s.modifiers & kModAlt) h.modifiers |= 0x1;
  if (s.modifiers & kModCtrl) h.modifiers |= 0x2;
  if (s.modifiers & kModShift) h.modifiers |= 0x4;
  if (s.modifiers & kModMeta) h.modifiers |= 0x8;
  h.modifiers |= 0x4000;  // MOD_NOREPEAT: holding the keys starts one capture, not many
  const std::string& k = s.key;
  if (k.size() == 1) {
    // Canonical single-character keys are only 'A' to 'Z' and '0' to '9'.
    h.virtualKey = static_cast<unsigned char>(k[0]);  // 'A'–'Z' and '0'–'9' are their own codes
  } else if (int n = functionKeyNumber(k)) {
    // F1 gives 0x70 and F24 gives 0x87.
    h.virtualKey = 0x70 + static_cast<unsigned>(n - 1);  // VK_F1 onwards
  } else if (k == "Space") {
    h.virtualKey = 0x20;
  } else if (k == "Print") {
    h.virtualKey = 0x2C;
  } else if (k == "Insert") {
    h.virtualKey = 0x2D;
  } else if (k == "Pause") {
    h.virtualKey = 0x13;
  }
  return h;
}

}  // namespace quillan::desktop
