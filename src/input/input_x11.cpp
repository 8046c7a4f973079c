#include "input/input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "input/input_rules.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_screen.h"

namespace qd {
namespace {

// How long a keycode borrowed for one character keeps its mapping after the key was pressed:
// every client re-reads the keyboard mapping when it handles the change notice that comes
// before the key event, and must still find the borrowed mapping when it does.
constexpr std::chrono::milliseconds kBorrowedKeySettle{50};

KeySym keysymFor(SpecialKey key) {
  switch (key) {
    case SpecialKey::enter:
      return XK_Return;
    case SpecialKey::tab:
      return XK_Tab;
    case SpecialKey::backspace:
      return XK_BackSpace;
    case SpecialKey::esc:
      return XK_Escape;
    case SpecialKey::space:
      return XK_space;
    case SpecialKey::left:
      return XK_Left;
    case SpecialKey::up:
      return XK_Up;
    case SpecialKey::right:
      return XK_Right;
    case SpecialKey::down:
      return XK_Down;
    case SpecialKey::deleteKey:
      return XK_Delete;
  }
  return NoSymbol;
}

// The keysym that types `cp`: Latin-1 characters are their own keysyms, every other character
// has the keysym 0x01000000 + code point. The control characters that have keys are those
// keys; the others type nothing.
std::optional<KeySym> keysymForCharacter(char32_t cp) {
  switch (cp) {
    case U'\r':
    case U'\n':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    case 0x1b:
      return XK_Escape;
    case 0x7f:
      return XK_Delete;
    default:
      break;
  }
  if (cp < 0x20 || (cp >= 0x80 && cp < 0xa0)) return std::nullopt;
  if (cp <= 0xff) return KeySym(cp);
  return KeySym(0x01000000 | cp);
}

// The server's keyboard description (key types and symbols), read afresh for each key so
// that a layout change takes effect at once.
class KeyboardMap {
 public:
  explicit KeyboardMap(Display* display)
      : desc_(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {}
  ~KeyboardMap() {
    if (desc_ != nullptr) XkbFreeKeyboard(desc_, 0, True);
  }
  KeyboardMap(const KeyboardMap&) = delete;
  KeyboardMap& operator=(const KeyboardMap&) = delete;
  XkbDescPtr get() const noexcept { return desc_; }

 private:
  XkbDescPtr desc_;
};

class ModifierMap {
 public:
  explicit ModifierMap(Display* display) : map_(XGetModifierMapping(display)) {}
  ~ModifierMap() {
    if (map_ != nullptr) XFreeModifiermap(map_);
  }
  ModifierMap(const ModifierMap&) = delete;
  ModifierMap& operator=(const ModifierMap&) = delete;

  // A key that sets the Shift modifier, or 0.
  KeyCode shiftKey() const noexcept {
    if (map_ == nullptr) return 0;
    for (int i = 0; i < map_->max_keypermod; ++i) {
      KeyCode code = map_->modifiermap[ShiftMapIndex * map_->max_keypermod + i];
      if (code != 0) return code;
    }
    return 0;
  }

 private:
  XModifierKeymap* map_;
};

struct KeyStroke {
  KeyCode code = 0;
  bool shift = false;
};

// Whether `code` gives `target` in the keyboard's current group with the locks as they are
// (Caps Lock, Num Lock): pressed alone (false) or with Shift (true); nothing when it gives
// `target` in neither way.
std::optional<bool> shiftFor(XkbDescPtr xkb, const XkbStateRec& state, KeyCode code,
                             KeySym target) {
  for (bool shift : {false, true}) {
    const unsigned mods = state.locked_mods | (shift ? ShiftMask : 0);
    unsigned consumed = 0;
    KeySym sym = NoSymbol;
    if (!XkbTranslateKeyCode(xkb, code, XkbBuildCoreState(mods, state.group), &consumed, &sym)) {
      continue;
    }
    if ((mods & LockMask) != 0 && (consumed & LockMask) == 0) {
      // Caps Lock that the key's type leaves alone makes clients show the upper case.
      KeySym lower, upper;
      XConvertCase(sym, &lower, &upper);
      sym = upper;
    }
    if (sym == target) return shift;
  }
  return std::nullopt;
}

// The key that gives `target`, preferring one that needs no Shift; nothing when no key does.
std::optional<KeyStroke> findKey(XkbDescPtr xkb, const XkbStateRec& state, KeySym target) {
  std::optional<KeyStroke> shifted;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    std::optional<bool> shift = shiftFor(xkb, state, KeyCode(code), target);
    if (!shift) continue;
    if (!*shift) return KeyStroke{KeyCode(code), false};
    if (!shifted) shifted = KeyStroke{KeyCode(code), true};
  }
  return shifted;
}

// A keycode mapped to one character for a moment, its former mapping put back on release. It
// is a keycode without symbols where the keyboard has one, else the highest keycode. A letter
// goes on it in both cases (lower, upper), as on any letter key, so that Caps Lock acts on it
// the usual way and findKey can tell whether Shift is needed; anything else on both levels.
class BorrowedKey {
 public:
  BorrowedKey(Display* display, XkbDescPtr xkb, KeySym sym) : display_(display) {
    for (int code = xkb->max_key_code; code >= xkb->min_key_code && code_ == 0; --code) {
      if (XkbKeyNumSyms(xkb, code) == 0) code_ = KeyCode(code);
    }
    if (code_ == 0) code_ = KeyCode(xkb->max_key_code);
    int perCode = 0;
    KeySym* old = XGetKeyboardMapping(display, code_, 1, &perCode);
    if (old == nullptr) {
      code_ = 0;
      return;
    }
    former_.assign(old, old + perCode);
    XFree(old);
    KeySym levels[2] = {sym, sym};
    XConvertCase(sym, &levels[0], &levels[1]);
    XChangeKeyboardMapping(display, code_, 2, levels, 1);
    XSync(display, False);
  }
  ~BorrowedKey() {
    if (code_ == 0) return;
    XChangeKeyboardMapping(display_, code_, int(former_.size()), former_.data(), 1);
    XSync(display_, False);
  }
  BorrowedKey(const BorrowedKey&) = delete;
  BorrowedKey& operator=(const BorrowedKey&) = delete;

  KeyCode code() const noexcept { return code_; }

 private:
  Display* display_;
  KeyCode code_ = 0;
  std::vector<KeySym> former_;
};

void strike(Display* display, KeyCode code, KeyCode shift) {
  if (shift != 0) XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shift != 0) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XSync(display, False);
}

// The Shift key to hold around a key that needs it, or 0: none is needed, Shift is in effect
// already, or the keyboard has no Shift key.
KeyCode shiftToHold(Display* display, const XkbStateRec& state, bool needed) {
  if (!needed || (state.mods & ShiftMask) != 0) return 0;
  return ModifierMap(display).shiftKey();
}

void typeKeysym(Display* display, KeySym sym) {
  KeyboardMap map(display);
  XkbStateRec state{};
  if (map.get() == nullptr || XkbGetState(display, XkbUseCoreKbd, &state) != Success) return;
  if (std::optional<KeyStroke> key = findKey(map.get(), state, sym)) {
    const KeyCode shift = shiftToHold(display, state, key->shift);
    if (!key->shift || shift != 0 || (state.mods & ShiftMask) != 0) {
      strike(display, key->code, shift);
      return;
    }
    // It needs a Shift key that the keyboard lacks: borrow a key instead.
  }
  BorrowedKey borrowed(display, map.get(), sym);
  if (borrowed.code() == 0) return;
  KeyboardMap now(display);
  const bool needsShift =
      now.get() != nullptr && shiftFor(now.get(), state, borrowed.code(), sym).value_or(false);
  strike(display, borrowed.code(), shiftToHold(display, state, needsShift));
  std::this_thread::sleep_for(kBorrowedKeySettle);
}

// Input on the X display named by DISPLAY through the XTest extension. Positions are pixels of
// the primary screen as capture_x11 captures it (the same primaryScreenRect), so a pixel of a
// frame and the pointer position for it agree.
class X11InputSink final : public InputSink {
 public:
  void applyMouse(std::int64_t x, std::int64_t y, std::string_view button,
                  std::string_view action) override {
    if (Display* display = connect()) {
      const ScreenRect screen = primaryScreenRect(display);
      if (screen.width >= 1 && screen.height >= 1) {
        const int rootX = screen.x + int(std::clamp<std::int64_t>(x, 0, screen.width - 1));
        const int rootY = screen.y + int(std::clamp<std::int64_t>(y, 0, screen.height - 1));
        const unsigned number = mouseButtonNamed(button) == MouseButton::right ? 3 : 1;
        const auto event = [&](bool press) {
          XTestFakeMotionEvent(display, DefaultScreen(display), rootX, rootY, CurrentTime);
          XTestFakeButtonEvent(display, number, press ? True : False, CurrentTime);
        };
        switch (buttonActionNamed(action)) {
          case ButtonAction::press:
            event(true);
            break;
          case ButtonAction::release:
            event(false);
            break;
          case ButtonAction::click:
            event(true);
            event(false);
            break;
        }
        XSync(display, False);
      }
    }
    dropIfLost();
  }

  void applyKey(std::string_view name, bool special) override {
    std::optional<KeySym> sym;
    if (special) {
      if (std::optional<SpecialKey> key = specialKeyNamed(name)) sym = keysymFor(*key);
    } else if (std::optional<char32_t> cp = firstCharacter(name)) {
      sym = keysymForCharacter(*cp);
    }
    if (!sym) return;
    if (Display* display = connect()) {
      try {
        typeKeysym(display, *sym);
      } catch (...) {
        // Out of memory for a keyboard description: the key is lost, like any refused input.
      }
    }
    dropIfLost();
  }

 private:
  // The connection, made when there is none; nullptr when there is no display or it lacks
  // XTest or XKB.
  Display* connect() {
    if (!display_) {
      display_ = X11Display::open();
      if (!display_) return nullptr;
      int event = 0, error = 0, major = 0, minor = 0, opcode = 0;
      usable_ = XTestQueryExtension(display_.get(), &event, &error, &major, &minor) &&
                XkbQueryExtension(display_.get(), &opcode, &event, &error, &major, &minor);
    }
    return usable_ ? display_.get() : nullptr;
  }

  void dropIfLost() {
    if (display_.lost()) display_ = X11Display();
  }

  X11Display display_;
  bool usable_ = false;
};

}  // namespace

std::unique_ptr<InputSink> makeSystemInputSink() {
  return std::make_unique<X11InputSink>();
}

}  // namespace qd
