// The records that input injection hands to the Windows function SendInput: the 40-byte INPUT
// record of 64-bit Windows in its mouse and keyboard forms, and the events that one mouse,
// pointer, wheel or key action becomes. Plain data, so the rules are checked on every
// platform's build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "input/input_events.h"

namespace qd {

// INPUT.type values.
inline constexpr std::uint32_t inputMouse = 0;
inline constexpr std::uint32_t inputKeyboard = 1;
// MOUSEINPUT.dwFlags values.
inline constexpr std::uint32_t mouseMove = 0x0001;
inline constexpr std::uint32_t mouseLeftDown = 0x0002;
inline constexpr std::uint32_t mouseLeftUp = 0x0004;
inline constexpr std::uint32_t mouseRightDown = 0x0008;
inline constexpr std::uint32_t mouseRightUp = 0x0010;
inline constexpr std::uint32_t mouseWheel = 0x0800;
inline constexpr std::uint32_t mouseHorizontalWheel = 0x1000;
inline constexpr std::uint32_t mouseAbsolute = 0x8000;
// MOUSEINPUT.mouseData of one wheel notch (WHEEL_DELTA).
inline constexpr std::int32_t wheelNotch = 120;
// KEYBDINPUT.dwFlags values.
inline constexpr std::uint32_t keyUp = 0x0002;
inline constexpr std::uint32_t keyUnicode = 0x0004;

// Virtual-key codes of the modifier keys, pressed around a shortcut's key.
inline constexpr std::uint16_t vkShift = 0x10;    // VK_SHIFT
inline constexpr std::uint16_t vkControl = 0x11;  // VK_CONTROL
inline constexpr std::uint16_t vkMenu = 0x12;     // VK_MENU, the Alt key
inline constexpr std::uint16_t vkLeftWin = 0x5b;  // VK_LWIN

// The virtual-key code of a special key.
constexpr std::uint16_t virtualKey(SpecialKey key) noexcept {
  // VK_F1 ... VK_F12 are consecutive.
  if (int n = functionKeyNumber(key)) return std::uint16_t(0x70 + (n - 1));
  switch (key) {
    case SpecialKey::enter:
      return 0x0d;  // VK_RETURN
    case SpecialKey::tab:
      return 0x09;  // VK_TAB
    case SpecialKey::backspace:
      return 0x08;  // VK_BACK
    case SpecialKey::esc:
      return 0x1b;  // VK_ESCAPE
    case SpecialKey::space:
      return 0x20;  // VK_SPACE
    case SpecialKey::left:
      return 0x25;  // VK_LEFT
    case SpecialKey::up:
      return 0x26;  // VK_UP
    case SpecialKey::right:
      return 0x27;  // VK_RIGHT
    case SpecialKey::down:
      return 0x28;  // VK_DOWN
    case SpecialKey::deleteKey:
      return 0x2e;  // VK_DELETE
    case SpecialKey::home:
      return 0x24;  // VK_HOME
    case SpecialKey::end:
      return 0x23;  // VK_END
    case SpecialKey::pageUp:
      return 0x21;  // VK_PRIOR
    case SpecialKey::pageDown:
      return 0x22;  // VK_NEXT
    case SpecialKey::insert:
      return 0x2d;  // VK_INSERT
    default:
      break;
  }
  return 0;
}

// The size of one INPUT record, the third argument of SendInput.
inline constexpr int inputRecordSize = 40;

// One mouse event as an INPUT record. Fields that cross to the operating system keep its
// upper camel case names.
struct mouseInput {
  std::uint32_t Type = inputMouse;
  std::uint32_t Pad = 0;
  std::int32_t Dx = 0;  // 0 to 65535 across the primary screen
  std::int32_t Dy = 0;
  std::uint32_t Data = 0;  // wheel movement, a signed value in an unsigned field
  std::uint32_t Flags = 0;
  std::uint32_t Time = 0;
  std::uint32_t Pad2 = 0;
  std::uint64_t Extra = 0;
};
static_assert(sizeof(mouseInput) == inputRecordSize);
static_assert(offsetof(mouseInput, Type) == 0 && offsetof(mouseInput, Pad) == 4 &&
              offsetof(mouseInput, Dx) == 8 && offsetof(mouseInput, Dy) == 12 &&
              offsetof(mouseInput, Data) == 16 && offsetof(mouseInput, Flags) == 20 &&
              offsetof(mouseInput, Time) == 24 && offsetof(mouseInput, Pad2) == 28 &&
              offsetof(mouseInput, Extra) == 32);

// One keyboard event as an INPUT record: the named fields fill the first 32 bytes, the rest
// of the record (sized by its mouse form) is zero.
struct keyInput {
  std::uint32_t Type = inputKeyboard;
  std::uint32_t Pad = 0;
  std::uint16_t Vk = 0;    // virtual-key code of a key, 0 for a character typed as itself
  std::uint16_t Scan = 0;  // UTF-16 code unit of a character typed as itself, else 0
  std::uint32_t Flags = 0;
  std::uint32_t Time = 0;
  std::uint32_t Pad2 = 0;
  std::uint64_t Extra = 0;
  std::uint8_t Rest[8] = {};
};
static_assert(sizeof(keyInput) == inputRecordSize);
static_assert(offsetof(keyInput, Type) == 0 && offsetof(keyInput, Pad) == 4 &&
              offsetof(keyInput, Vk) == 8 && offsetof(keyInput, Scan) == 10 &&
              offsetof(keyInput, Flags) == 12 && offsetof(keyInput, Time) == 16 &&
              offsetof(keyInput, Pad2) == 20 && offsetof(keyInput, Extra) == 24 &&
              offsetof(keyInput, Rest) == 32);

// Every mouse form below places the pointer on a primary screen of screenW × screenH pixels
// (each taken as at least 1): Dx = x × 65535 ÷ screenW and Dy = y × 65535 ÷ screenH in 64-bit
// arithmetic, the division truncating, with mouseAbsolute.

// The button events of `event`, each with mouseMove: the press, the release, or both in that
// order.
std::vector<mouseInput> mouseEvents(const MouseEvent& event, std::int64_t screenW,
                                    std::int64_t screenH);

// One event that moves the pointer to `at` (mouseMove) and changes no button.
std::vector<mouseInput> pointerEvents(ScreenPoint at, std::int64_t screenW, std::int64_t screenH);

// The move to `event.at`, then mouseWheel with Data = -120 × dy (a notch toward the user is a
// negative movement on Windows) when dy is not 0, then mouseHorizontalWheel with Data =
// 120 × dx when dx is not 0, all at the same place; a movement beyond the 32-bit range is taken
// to its end. Empty when both are 0.
std::vector<mouseInput> wheelEvents(const WheelEvent& event, std::int64_t screenW,
                                    std::int64_t screenH);

// The key that types a character on the current keyboard layout, as VkKeyScanW reports it:
// its virtual-key code, and whether Shift must be held for that character.
struct CharacterKey {
  std::uint16_t vk = 0;
  bool needsShift = false;
  bool operator==(const CharacterKey&) const = default;
};
// Finds the key of one UTF-16 code unit; nothing when no key gives it (or only with more than
// Shift held, as a character typed with AltGr).
using CharToVirtualKey = std::function<std::optional<CharacterKey>(char16_t)>;

// The events of `event`, in the order they are to be sent:
//
//   - the modifiers of `event.modifiers` pressed (virtual keys, in the order ctrl, alt, shift,
//     meta);
//   - the key: a special key's virtual key down and up; a character without modifiers as
//     KEYEVENTF_UNICODE down and up (one UTF-16 code unit, or the two of a character beyond
//     U+FFFF, each down and up), so that it is typed whatever the layout; a character with
//     modifiers (a shortcut such as Ctrl+C) as the virtual key that `charToVirtualKey` finds for
//     it, with Shift added to the modifiers when the character needs it, or as
//     KEYEVENTF_UNICODE within the modifiers when no key gives it; nothing for an empty key;
//   - the modifiers released in the reverse order.
//
// `charToVirtualKey` is asked only about a character with modifiers. A value beyond U+10FFFF is
// no character: nothing at all is sent for it.
std::vector<keyInput> keyEvents(const KeyEvent& event, const CharToVirtualKey& charToVirtualKey);

}  // namespace qd
