/*
 * Tests the shortcut parser and the key codes it produces for global grabs. parseShortcut reads
 * free-form text into a parsed value, or returns empty and fills the error text. shortcutText
 * writes the canonical spelling, which parses back to the same value. x11GrabOf and winHotKeyOf
 * turn a parsed shortcut into an X11 keysym and modifier mask, or into Windows modifiers and a
 * virtual key. x11GrabVariants and x11StateMatches keep an X11 grab working whatever the lock keys
 * are set to.
 */
#include <gtest/gtest.h>

#include "services/desktop/shortcut.h"

namespace quillan::desktop {
namespace {

TEST(Shortcut, ReadsCombinationsInAnyCaseAndSpacing) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"Ctrl+Alt+Q", "Ctrl+Alt+Q"},
      {"ctrl+alt+q", "Ctrl+Alt+Q"},
      {" Control + Alt + q ", "Ctrl+Alt+Q"},
      {"Alt+Ctrl+Q", "Ctrl+Alt+Q"},
      {"Shift+Ctrl+Alt+Q", "Ctrl+Alt+Shift+Q"},
      {"Super+Shift+T", "Shift+Meta+T"},
      {"Win+1", "Meta+1"},
      {"Ctrl+F12", "Ctrl+F12"},
      {"alt+f24", "Alt+F24"},
      {"Ctrl+Space", "Ctrl+Space"},
      {"Ctrl+PrintScreen", "Ctrl+Print"},
      {"Alt+Ins", "Alt+Insert"},
      {"Ctrl+Pause", "Ctrl+Pause"},
  };
  for (const Case& c : cases) {
    std::string error;
    // Canonical order is Ctrl, Alt, Shift, Meta, whatever order was typed. Control, Super and Win
    // are read as aliases, and PrintScreen and Ins take the canonical names Print and Insert.
    auto parsed = parseShortcut(c.text, &error);
    ASSERT_TRUE(parsed) << c.text << ": " << error;
    EXPECT_EQ(shortcutText(*parsed), c.canonical) << c.text;
    // Called without an error pointer here; the parsed values are compared by value.
    EXPECT_EQ(parseShortcut(shortcutText(*parsed)), parsed) << "the canonical text reads back the same";
  }
}

TEST(Shortcut, RefusesWhatCannotBeGrabbedOrWouldTakeTyping) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "the shortcut is empty"},
      {"Q", "the shortcut \"Q\" needs Ctrl, Alt or Meta"},
      {"Shift+Q", "the shortcut \"Shift+Q\" needs Ctrl, Alt or Meta"},
      {"Ctrl+Alt", "the shortcut \"Ctrl+Alt\" has no key after its modifiers"},
      {"Ctrl++Q", "the shortcut \"Ctrl++Q\" has an empty part"},
      {"Ctrl+Q+", "the shortcut \"Ctrl+Q+\" has an empty part"},
      {"Ctrl+Ctrl+Q", "the shortcut \"Ctrl+Ctrl+Q\" names Ctrl twice"},
      {"Ctrl+Q+W", "the shortcut \"Ctrl+Q+W\" has more than one key"},
      {"Ctrl+F0", "the key \"F0\" cannot be used in a shortcut"},
      {"Ctrl+F25", "the key \"F25\" cannot be used in a shortcut"},
      {"Ctrl+F01", "the key \"F01\" cannot be used in a shortcut"},
      {"Ctrl+Ä", "the key \"Ä\" cannot be used in a shortcut"},
      {"Ctrl+Esc", "the key \"Esc\" cannot be used in a shortcut"},
      {"Hyper+Q", "\"Hyper\" is not a modifier (Ctrl, Alt, Shift or Meta)"},
  };
  for (const Case& c : cases) {
    // F keys are accepted only from F1 to F24 with no leading zero, which is why F0, F25 and F01
    // fail.
    std::string error;
    EXPECT_FALSE(parseShortcut(c.text, &error)) << c.text;
    // The message quotes the text exactly as it was typed.
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// A global grab takes its keys from every program: the common editing and system shortcuts are
// refused, whatever the spelling, while near neighbours stay usable.
TEST(Shortcut, RefusesTheCommonEditingAndSystemShortcuts) {
  struct Case {
    const char* text;
    const char* use;
  } cases[] = {
      {"Ctrl+C", "copy"},
      {"ctrl + v", "paste"},
      {"Control+X", "cut"},
      {"Ctrl+Z", "undo"},
      {"Ctrl+A", "select all"},
      {"Ctrl+Y", "redo"},
      {"Shift+Ctrl+Z", "redo"},
      {"Ctrl+Shift+V", "paste"},
      {"Alt+F4", "closing a window"},
      {"Alt+Tab", "switching windows"},
      {"Alt+Shift+Tab", "switching windows"},
      {"Ctrl+Alt+Del", "the system's security screen"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parseShortcut(c.text, &error)) << c.text;
    // The message echoes the caller's own spelling, so "ctrl + v" and "Shift+Ctrl+Z" come back
    // unchanged. Both Ctrl+Y and Shift+Ctrl+Z count as redo.
    EXPECT_EQ(error, std::string("the shortcut \"") + c.text + "\" is a common shortcut (" + c.use + "); choose another one")
        << c.text;
  }
  // Without a modifier nothing is taken, these keys included.
  for (const char* text : {"C", "V", "F4", "Shift+C"}) {
    std::string error;
    EXPECT_FALSE(parseShortcut(text, &error)) << text;
    // With no modifier, the missing-modifier error is given, not the common-shortcut one.
    EXPECT_EQ(error, std::string("the shortcut \"") + text + "\" needs Ctrl, Alt or Meta") << text;
  }
  for (const char* text : {"Ctrl+Alt+C", "Ctrl+Alt+V", "Meta+C", "Ctrl+F4", "Alt+C", "Ctrl+Alt+Q"}) {
    // Adding a modifier, or using Alt or Meta instead of Ctrl, makes these keys acceptable.
    EXPECT_TRUE(parseShortcut(text)) << text;
  }
}

TEST(Shortcut, DefaultStaysClearOfAltGrOnWindows) {
#ifdef _WIN32
  // On Windows, Ctrl+Alt also acts as AltGr, so the default adds Shift.
  EXPECT_EQ(shortcutText(defaultCaptureShortcut()), "Ctrl+Alt+Shift+Q");
#else
  EXPECT_EQ(shortcutText(defaultCaptureShortcut()), "Ctrl+Alt+Q");
#endif
}

TEST(Shortcut, X11GrabUsesKeysymsAndCoreMasks) {
  struct Case {
    const char* text;
    std::uint32_t keysym;
    std::uint16_t mods;
  } cases[] = {
      {"Ctrl+Alt+Q", 0x71, 4 | 8},  // XK_q: a grab is on the unshifted symbol
      {"Ctrl+Shift+A", 0x61, 4 | 1},
      {"Meta+5", 0x35, 64},
      {"Alt+F1", 0xffbe, 8},
      {"Alt+F24", 0xffd5, 8},
      {"Ctrl+Space", 0x20, 4},
      {"Ctrl+Print", 0xff61, 4},
      {"Ctrl+Insert", 0xff63, 4},
      {"Ctrl+Pause", 0xff13, 4},
  };
  for (const Case& c : cases) {
    // From the cases, mask 4 is Ctrl, 8 is Alt, 1 is Shift and 64 is Meta. A letter maps to its
    // lower-case keysym even when Shift is part of the grab.
    const X11Grab g = x11GrabOf(*parseShortcut(c.text));
    EXPECT_EQ(g.keysym, c.keysym) << c.text;
    EXPECT_EQ(g.modifiers, c.mods) << c.text;
  }
}

TEST(Shortcut, X11GrabHoldsWithCapsAndNumLock) {
  // The variants of mask 12 (Ctrl+Alt) add the Caps Lock bit 2 and the Num Lock bit 16 in every
  // combination: 12, 12|2 = 14, 12|16 = 28 and 12|18 = 30. This gives one grab per lock state.
  EXPECT_EQ(x11GrabVariants(12), (std::vector<std::uint16_t>{12, 14, 28, 30}));
  // A matching check ignores the lock bits and the 0x100 mouse-button bit, but every other
  // modifier bit must equal the grab's.
  EXPECT_TRUE(x11StateMatches(12, 12));
  EXPECT_TRUE(x11StateMatches(12 | 2, 12));        // Caps Lock on
  EXPECT_TRUE(x11StateMatches(12 | 16, 12));       // Num Lock on
  EXPECT_TRUE(x11StateMatches(12 | 0x100, 12));    // a mouse button held
  EXPECT_FALSE(x11StateMatches(12 | 1, 12));       // Shift too: another combination
  EXPECT_FALSE(x11StateMatches(4, 12));            // Alt missing
}

TEST(Shortcut, WindowsHotKeyCodes) {
  struct Case {
    const char* text;
    unsigned mods, vk;
  } cases[] = {
      {"Ctrl+Alt+Shift+Q", 0x4000 | 2 | 1 | 4, 'Q'},
      {"Meta+7", 0x4000 | 8, '7'},
      {"Ctrl+F1", 0x4000 | 2, 0x70},
      {"Ctrl+F24", 0x4000 | 2, 0x87},
      {"Alt+Print", 0x4000 | 1, 0x2C},
      {"Alt+Space", 0x4000 | 1, 0x20},
  };
  for (const Case& c : cases) {
    // 0x4000 is set in every case. From the cases, Alt is 1, Ctrl 2, Shift 4 and Meta 8. Letters
    // and digits use their character code, and F1 to F24 run from 0x70 to 0x87.
    const WinHotKey h = winHotKeyOf(*parseShortcut(c.text));
    EXPECT_EQ(h.modifiers, c.mods) << c.text;
    EXPECT_EQ(h.virtualKey, c.vk) << c.text;
  }
}

}  // namespace
}  // namespace quillan::desktop
