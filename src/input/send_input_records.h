// The records that input injection hands to the Windows function SendInput: the 40-byte INPUT
// record of 64-bit Windows in its mouse and keyboard forms, and the events that one mouse or
// key action becomes. Plain data, so the rules are checked on every platform's build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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
inline constexpr std::uint32_t mouseAbsolute = 0x8000;
// KEYBDINPUT.dwFlags values.
inline constexpr std::uint32_t keyUp = 0x0002;
inline constexpr std::uint32_t keyUnicode = 0x0004;

// The size of one INPUT record, the third argument of SendInput.
inline constexpr int inputRecordSize = 40;

// One mouse event as an INPUT record. Fields that cross to the operating system keep its
// upper camel case names.
struct mouseInput {
  std::uint32_t Type = inputMouse;
  std::uint32_t Pad = 0;
  std::int32_t Dx = 0;  // 0 to 65535 across the primary screen
  std::int32_t Dy = 0;
  std::uint32_t Data = 0;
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
  std::uint16_t Vk = 0;    // virtual-key code of a special key, 0 for a character
  std::uint16_t Scan = 0;  // UTF-16 code unit of a character, 0 for a special key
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

// The events of applyMouse on a primary screen of screenW × screenH pixels (each taken as at
// least 1): Dx = x × 65535 ÷ screenW and Dy = y × 65535 ÷ screenH in 64-bit arithmetic, the
// division truncating; then the button events that `button` and `action` call for, each with
// mouseAbsolute and mouseMove, in the order they are to be sent.
std::vector<mouseInput> mouseEvents(std::int64_t x, std::int64_t y, std::string_view button,
                                    std::string_view action, std::int64_t screenW,
                                    std::int64_t screenH);

// The events of applyKey: a special key's virtual-key code down and up, or the first character
// of `name` as KEYEVENTF_UNICODE down and up (a character beyond U+FFFF as its two UTF-16 code
// units, each down and up). Empty for an unknown special name, or an empty or malformed text.
std::vector<keyInput> keyEvents(std::string_view name, bool special);

}  // namespace qd
