// The control messages that reach the customer agent, each read once into a typed value:
// the technician's mouse, pointer, wheel, key and shortcut messages, the relay's peer notices,
// and file messages (handed on whole). docs/PROTOCOL.md describes every one of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "input/input_events.h"

namespace qd::wire {

// A place on the picture as the viewer showed it: 0 at the left (top) edge, 1 at the right
// (bottom) edge. Values outside 0..1 are kept as they are; the agent turns them into pixels.
struct Fraction {
  double x = 0;
  double y = 0;
  bool operator==(const Fraction&) const = default;
};

// {"type":"mouse","x","y","button","action"}: a button pressed and/or released at a place.
struct Mouse {
  Fraction at;
  MouseButton button = MouseButton::left;
  ButtonAction action = ButtonAction::click;
  bool operator==(const Mouse&) const = default;
};

// {"type":"pointer","x","y"}: the pointer moved, no button changes.
struct Pointer {
  Fraction at;
  bool operator==(const Pointer&) const = default;
};

// {"type":"wheel","x","y","dx","dy"}: whole notches of scrolling at a place, each kept within
// -kMaxWheelNotches..kMaxWheelNotches.
struct Wheel {
  Fraction at;
  int dx = 0;
  int dy = 0;
  bool operator==(const Wheel&) const = default;
};
inline constexpr int kMaxWheelNotches = 50;

// {"type":"key","key","special"} and {"type":"shortcut","key","special","ctrl","alt","shift",
// "meta"}: one key, the latter with modifiers held around it.
struct Key {
  KeyEvent event;
  bool operator==(const Key&) const = default;
};

// {"type":"peer","status"}: the relay's notice that a technician joined or left.
struct Peer {
  enum class Status { joined, left };
  Status status = Status::joined;
  bool operator==(const Peer&) const = default;
};

// Any text message whose "type" begins with "file-": handed whole to the inbox.
struct File {
  bool operator==(const File&) const = default;
};

// Everything else: not text, not a JSON object, an unknown kind (the viewer's keep-alive among
// them), a key that names nothing, a peer notice of another status. Ignored by the agent.
struct Ignored {
  bool operator==(const Ignored&) const = default;
};

using Control = std::variant<Ignored, Mouse, Pointer, Wheel, Key, Peer, File>;

// Reads one text message from the relay. Total: malformed input gives Ignored, never an
// exception. Fields of the wrong JSON type count as absent: a non-number "x" is 0, a
// non-string "button" the left button, a non-boolean "special" or modifier false.
Control readControl(std::string_view payload);

// The rules of the names on the wire, shared with the input backends' tests.
// "right" is the right button; every other value, the empty one included, the left one.
MouseButton mouseButtonNamed(std::string_view button) noexcept;
// "down" presses, "up" releases; every other value is a click (press, then release).
ButtonAction buttonActionNamed(std::string_view action) noexcept;
// The special key with exactly this name ("enter" ... "delete", "home", "end", "pageup",
// "pagedown", "insert", "f1" ... "f12"), or nothing.
std::optional<SpecialKey> specialKeyNamed(std::string_view name) noexcept;
// The first character of UTF-8 `text` as a Unicode code point; nothing when `text` is empty or
// does not begin with a well-formed UTF-8 sequence (overlong forms and surrogates included).
std::optional<char32_t> firstCharacter(std::string_view text) noexcept;

}  // namespace qd::wire
