#include "input/send_input_records.h"

#include <algorithm>
#include <limits>

namespace qd {
namespace {

// position × 65535 ÷ size. An absurd position, whose product leaves the 64-bit range or whose
// result leaves the 32-bit range, wraps instead of overflowing: its result is unspecified.
std::int32_t normalized(std::int64_t position, std::int64_t size) {
  const auto product = std::int64_t(std::uint64_t(position) * 65535u);
  return std::int32_t(product / size);
}

// An event at `at` with `flags` (mouseAbsolute added) and `data`.
mouseInput mouseAt(ScreenPoint at, std::int64_t screenW, std::int64_t screenH, std::uint32_t flags,
                   std::uint32_t data = 0) {
  mouseInput event;
  event.Dx = normalized(at.x, std::max<std::int64_t>(screenW, 1));
  event.Dy = normalized(at.y, std::max<std::int64_t>(screenH, 1));
  event.Data = data;
  event.Flags = mouseAbsolute | flags;
  return event;
}

// The 32-bit pattern of notches × 120, taken to the ends of the signed 32-bit range.
std::uint32_t wheelData(std::int64_t notches) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  return std::uint32_t(std::int32_t(std::clamp<std::int64_t>(notches * wheelNotch, lo, hi)));
}

keyInput keyEvent(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  keyInput event;
  event.Vk = vk;
  event.Scan = scan;
  event.Flags = flags;
  return event;
}

// A virtual key pressed and released.
void pressVirtualKey(std::vector<keyInput>& events, std::uint16_t vk) {
  events.push_back(keyEvent(vk, 0, 0));
  events.push_back(keyEvent(vk, 0, keyUp));
}

// The UTF-16 code units of a code point up to U+10FFFF.
std::vector<std::uint16_t> utf16(char32_t cp) {
  if (cp < 0x10000) return {std::uint16_t(cp)};
  return {std::uint16_t(0xd800 + ((cp - 0x10000) >> 10)),
          std::uint16_t(0xdc00 + ((cp - 0x10000) & 0x3ff))};
}

// A character typed as itself, whatever the layout: each code unit down and up.
void typeUnicode(std::vector<keyInput>& events, char32_t cp) {
  for (std::uint16_t unit : utf16(cp)) {
    events.push_back(keyEvent(0, unit, keyUnicode));
    events.push_back(keyEvent(0, unit, keyUnicode | keyUp));
  }
}

}  // namespace

std::vector<mouseInput> mouseEvents(const MouseEvent& event, std::int64_t screenW,
                                    std::int64_t screenH) {
  const bool right = event.button == MouseButton::right;
  const std::uint32_t down = mouseMove | (right ? mouseRightDown : mouseLeftDown);
  const std::uint32_t up = mouseMove | (right ? mouseRightUp : mouseLeftUp);
  std::vector<mouseInput> events;
  if (event.action != ButtonAction::release) {
    events.push_back(mouseAt(event.at, screenW, screenH, down));
  }
  if (event.action != ButtonAction::press) {
    events.push_back(mouseAt(event.at, screenW, screenH, up));
  }
  return events;
}

std::vector<mouseInput> pointerEvents(ScreenPoint at, std::int64_t screenW, std::int64_t screenH) {
  return {mouseAt(at, screenW, screenH, mouseMove)};
}

std::vector<mouseInput> wheelEvents(const WheelEvent& event, std::int64_t screenW,
                                    std::int64_t screenH) {
  if (event.dx == 0 && event.dy == 0) return {};
  std::vector<mouseInput> events = pointerEvents(event.at, screenW, screenH);
  if (event.dy != 0) {
    events.push_back(
        mouseAt(event.at, screenW, screenH, mouseWheel, wheelData(-std::int64_t(event.dy))));
  }
  if (event.dx != 0) {
    events.push_back(
        mouseAt(event.at, screenW, screenH, mouseHorizontalWheel, wheelData(event.dx)));
  }
  return events;
}

std::vector<keyInput> keyEvents(const KeyEvent& event, const CharToVirtualKey& charToVirtualKey) {
  Modifiers held = event.modifiers;
  // The key itself, once the modifiers are down; decided first, as a character may add Shift.
  std::vector<keyInput> key;
  if (const auto* special = std::get_if<SpecialKey>(&event.key)) {
    pressVirtualKey(key, virtualKey(*special));
  } else if (const auto* cp = std::get_if<char32_t>(&event.key)) {
    if (*cp > 0x10ffff) return {};
    std::optional<CharacterKey> viaKey;
    if (held.any() && *cp < 0x10000 && charToVirtualKey) {
      viaKey = charToVirtualKey(char16_t(*cp));
    }
    if (viaKey) {
      held.shift = held.shift || viaKey->needsShift;
      pressVirtualKey(key, viaKey->vk);
    } else {
      typeUnicode(key, *cp);
    }
  }

  const std::uint16_t order[] = {vkControl, vkMenu, vkShift, vkLeftWin};
  const bool down[] = {held.ctrl, held.alt, held.shift, held.meta};
  std::vector<keyInput> events;
  for (int i = 0; i < 4; ++i) {
    if (down[i]) events.push_back(keyEvent(order[i], 0, 0));
  }
  events.insert(events.end(), key.begin(), key.end());
  for (int i = 3; i >= 0; --i) {
    if (down[i]) events.push_back(keyEvent(order[i], 0, keyUp));
  }
  return events;
}

}  // namespace qd
