// The input actions that the technician's messages become, as plain values: which button, which
// key, which modifiers. The wire's control reader makes them (wire/control.h) and every input
// backend carries them out (input/input.h), so neither side reads names or strings again.
#pragma once

#include <cstdint>
#include <variant>

namespace qd {

enum class MouseButton { left, right };

// What one mouse message does with its button: press only, release only, or press and release.
enum class ButtonAction { press, release, click };

// Keys that have a name on the wire rather than a character.
enum class SpecialKey {
  enter,
  tab,
  backspace,
  esc,
  space,
  left,
  up,
  right,
  down,
  deleteKey,
  home,
  end,
  pageUp,
  pageDown,
  insert,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
};

// 1 for F1 ... 12 for F12; 0 for every other key.
constexpr int functionKeyNumber(SpecialKey key) noexcept {
  return key >= SpecialKey::f1 && key <= SpecialKey::f12 ? int(key) - int(SpecialKey::f1) + 1 : 0;
}

// Modifier keys held around a key. Pressed in the order ctrl, alt, shift, meta and released in
// the reverse order.
struct Modifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;  // the Windows key (Super on X11)

  bool any() const noexcept { return ctrl || alt || shift || meta; }
  bool operator==(const Modifiers&) const = default;
};

// A pixel of the captured primary screen (column, row; the capture's full size, before any
// scaling). Backends take a position outside the screen to its nearest edge.
struct ScreenPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// The key of a key press: a special key, a Unicode character (typed as that character whatever
// the keyboard layout), or nothing (only the modifiers are pressed and released, as for the
// Windows key alone).
using KeyIdentity = std::variant<std::monostate, SpecialKey, char32_t>;

struct MouseEvent {
  ScreenPoint at;
  MouseButton button = MouseButton::left;
  ButtonAction action = ButtonAction::click;
  bool operator==(const MouseEvent&) const = default;
};

// Scrolling by whole notches at a place: dy > 0 scrolls down (toward the user), dx > 0 right.
struct WheelEvent {
  ScreenPoint at;
  int dx = 0;
  int dy = 0;
  bool operator==(const WheelEvent&) const = default;
};

// One key pressed and released, with `modifiers` held around it. No modifier that the backend
// pressed stays pressed afterwards.
struct KeyEvent {
  KeyIdentity key;
  Modifiers modifiers;
  bool operator==(const KeyEvent&) const = default;
};

}  // namespace qd
