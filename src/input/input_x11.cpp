#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "input/input.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_screen.h"

namespace qd {
namespace {

// How long a keycode borrowed for one character keeps its mapping after the key was pressed:
// every client re-reads the keyboard mapping when it handles the change notice that comes
// before the key event, and must still find the borrowed mapping when it does.
constexpr std::chrono::milliseconds kBorrowedKeySettle{50};

KeySym keysymFor(SpecialKey key) {
  if (int n = functionKeyNumber(key)) return XK_F1 + (n - 1);  // XK_F1 ... XK_F12 are consecutive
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
    case SpecialKey::home:
      return XK_Home;
    case SpecialKey::end:
      return XK_End;
    case SpecialKey::pageUp:
      return XK_Prior;
    case SpecialKey::pageDown:
      return XK_Next;
    case SpecialKey::insert:
      return XK_Insert;
    default:
      break;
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

// A key that gives `sym` pressed alone, or 0: how a modifier key is found in the map.
KeyCode plainKeyFor(XkbDescPtr xkb, const XkbStateRec& state, KeySym sym) {
  std::optional<KeyStroke> key = findKey(xkb, state, sym);
  return key && !key->shift ? key->code : 0;
}

// The keycodes of the modifier keys in the keyboard's map; 0 for one that it lacks.
struct ModifierKeys {
  KeyCode ctrl = 0;
  KeyCode alt = 0;
  KeyCode shift = 0;
  KeyCode meta = 0;

  ModifierKeys(Display* display, XkbDescPtr xkb, const XkbStateRec& state)
      : ctrl(plainKeyFor(xkb, state, XK_Control_L)),
        alt(plainKeyFor(xkb, state, XK_Alt_L)),
        shift(plainKeyFor(xkb, state, XK_Shift_L)),
        meta(plainKeyFor(xkb, state, XK_Super_L)) {
    if (alt == 0) alt = plainKeyFor(xkb, state, XK_Meta_L);
    if (shift == 0) shift = ModifierMap(display).shiftKey();
  }
};

// The keys of one key event: the modifiers held (ctrl, alt, shift, meta, each once) pressed in
// that order, the key pressed and released, the modifiers released in the reverse order. Nothing
// between the first press and the last release can fail, so no key stays down.
class KeyChord {
 public:
  void hold(KeyCode code) {
    if (code == 0 || std::find(held_, held_ + count_, code) != held_ + count_) return;
    held_[count_++] = code;
  }
  void strike(Display* display, KeyCode key) const {
    for (std::size_t i = 0; i < count_; ++i) {
      XTestFakeKeyEvent(display, held_[i], True, CurrentTime);
    }
    if (key != 0) {
      XTestFakeKeyEvent(display, key, True, CurrentTime);
      XTestFakeKeyEvent(display, key, False, CurrentTime);
    }
    for (std::size_t i = count_; i-- > 0;) {
      XTestFakeKeyEvent(display, held_[i], False, CurrentTime);
    }
    XSync(display, False);
  }

 private:
  KeyCode held_[4] = {};
  std::size_t count_ = 0;
};

// Presses `sym` (none: no key, the modifiers alone) with `modifiers` held around it, and Shift
// as well when the key needs it to give `sym`. A keysym that no key gives goes on a borrowed
// key for the moment.
void typeKey(Display* display, std::optional<KeySym> sym, const Modifiers& modifiers) {
  KeyboardMap map(display);
  XkbStateRec state{};
  if (map.get() == nullptr || XkbGetState(display, XkbUseCoreKbd, &state) != Success) return;
  // A shortcut is the key as printed on the keyboard: with Caps Lock on, Ctrl+A is still Ctrl
  // and the A key, not Ctrl+Shift+A. A key typed alone gives exactly its character instead.
  XkbStateRec lookup = state;
  if (modifiers.any()) lookup.locked_mods &= ~LockMask;
  const ModifierKeys keys(display, map.get(), lookup);
  const bool shiftInEffect = (state.mods & ShiftMask) != 0;

  KeyStroke stroke;
  std::optional<BorrowedKey> borrowed;
  if (sym) {
    std::optional<KeyStroke> found = findKey(map.get(), lookup, *sym);
    // One that needs a Shift key that the keyboard lacks is no use: borrow a key instead.
    if (found && (!found->shift || keys.shift != 0 || shiftInEffect)) {
      stroke = *found;
    } else {
      borrowed.emplace(display, map.get(), *sym);
      if (borrowed->code() == 0) return;
      KeyboardMap now(display);
      stroke.code = borrowed->code();
      stroke.shift = now.get() != nullptr &&
                     shiftFor(now.get(), lookup, borrowed->code(), *sym).value_or(false);
    }
  }

  KeyChord chord;
  if (modifiers.ctrl) chord.hold(keys.ctrl);
  if (modifiers.alt) chord.hold(keys.alt);
  if (modifiers.shift || (stroke.shift && !shiftInEffect)) chord.hold(keys.shift);
  if (modifiers.meta) chord.hold(keys.meta);
  chord.strike(display, stroke.code);
  if (borrowed) std::this_thread::sleep_for(kBorrowedKeySettle);
}

// A pixel of the primary screen as a place on the root window, taken to the screen's nearest
// edge; nothing when the screen has no size.
struct RootPoint {
  int x = 0;
  int y = 0;
};

std::optional<RootPoint> rootPointOf(Display* display, ScreenPoint at) {
  const ScreenRect screen = primaryScreenRect(display);
  if (screen.width < 1 || screen.height < 1) return std::nullopt;
  return RootPoint{screen.x + int(std::clamp<std::int64_t>(at.x, 0, screen.width - 1)),
                   screen.y + int(std::clamp<std::int64_t>(at.y, 0, screen.height - 1))};
}

void moveTo(Display* display, RootPoint at) {
  XTestFakeMotionEvent(display, DefaultScreen(display), at.x, at.y, CurrentTime);
}

// The core pointer's wheel buttons: 4 up, 5 down, 6 left, 7 right.
void scroll(Display* display, int notches, unsigned negative, unsigned positive) {
  const unsigned button = notches < 0 ? negative : positive;
  for (int i = std::abs(notches); i > 0; --i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
}

// Input on the X display named by DISPLAY through the XTest extension. Positions are pixels of
// the primary screen as capture_x11 captures it (the same primaryScreenRect), so a pixel of a
// frame and the pointer position for it agree.
class X11InputSink final : public InputSink {
 public:
  void mouse(const MouseEvent& event) override {
    if (Display* display = connect()) {
      if (std::optional<RootPoint> at = rootPointOf(display, event.at)) {
        const unsigned number = event.button == MouseButton::right ? 3 : 1;
        const auto buttonEvent = [&](bool press) {
          moveTo(display, *at);
          XTestFakeButtonEvent(display, number, press ? True : False, CurrentTime);
        };
        switch (event.action) {
          case ButtonAction::press:
            buttonEvent(true);
            break;
          case ButtonAction::release:
            buttonEvent(false);
            break;
          case ButtonAction::click:
            buttonEvent(true);
            buttonEvent(false);
            break;
        }
        XSync(display, False);
      }
    }
    dropIfLost();
  }

  void pointer(ScreenPoint at) override {
    if (Display* display = connect()) {
      if (std::optional<RootPoint> root = rootPointOf(display, at)) {
        moveTo(display, *root);
        XSync(display, False);
      }
    }
    dropIfLost();
  }

  void wheel(const WheelEvent& event) override {
    if (Display* display = connect()) {
      if (std::optional<RootPoint> at = rootPointOf(display, event.at)) {
        moveTo(display, *at);
        scroll(display, event.dy, 4, 5);
        scroll(display, event.dx, 6, 7);
        XSync(display, False);
      }
    }
    dropIfLost();
  }

  void key(const KeyEvent& event) override {
    std::optional<KeySym> sym;  // nothing: the modifiers alone
    if (const auto* special = std::get_if<SpecialKey>(&event.key)) {
      sym = keysymFor(*special);
    } else if (const auto* character = std::get_if<char32_t>(&event.key)) {
      sym = keysymForCharacter(*character);
      if (!sym) return;
    }
    if (!sym && !event.modifiers.any()) return;
    if (Display* display = connect()) {
      try {
        typeKey(display, sym, event.modifiers);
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
