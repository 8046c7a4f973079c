// The reading of input actions that every platform shares: which button and which button
// events a mouse action means, which special key a name means, and which character a key
// text types.
#pragma once

#include <optional>
#include <string_view>

namespace qd {

enum class MouseButton { left, right };
// "right" is the right button; every other value, the empty one included, the left one.
MouseButton mouseButtonNamed(std::string_view button) noexcept;

enum class ButtonAction { press, release, click };
// "down" presses, "up" releases; every other value is a click (press, then release).
ButtonAction buttonActionNamed(std::string_view action) noexcept;

enum class SpecialKey { enter, tab, backspace, esc, space, left, up, right, down, deleteKey };
// The special key with exactly this name, or nothing.
std::optional<SpecialKey> specialKeyNamed(std::string_view name) noexcept;

// The first character of UTF-8 `text` as a Unicode code point; nothing when `text` is empty or
// does not begin with a well-formed UTF-8 sequence (overlong forms and surrogates included).
std::optional<char32_t> firstCharacter(std::string_view text) noexcept;

}  // namespace qd
