#include "input/input.h"

#include <windows.h>

#include <cstddef>
#include <vector>

#include "input/send_input_records.h"
#include "platform/windows/dll_function.h"

namespace qd {
namespace {

// Our records are the INPUT record of 64-bit Windows, field for field.
static_assert(sizeof(INPUT) == inputRecordSize);
static_assert(offsetof(INPUT, mi.dx) == offsetof(mouseInput, Dx) &&
              offsetof(INPUT, mi.dy) == offsetof(mouseInput, Dy) &&
              offsetof(INPUT, mi.mouseData) == offsetof(mouseInput, Data) &&
              offsetof(INPUT, mi.dwFlags) == offsetof(mouseInput, Flags) &&
              offsetof(INPUT, mi.time) == offsetof(mouseInput, Time) &&
              offsetof(INPUT, mi.dwExtraInfo) == offsetof(mouseInput, Extra));
static_assert(offsetof(INPUT, ki.wVk) == offsetof(keyInput, Vk) &&
              offsetof(INPUT, ki.wScan) == offsetof(keyInput, Scan) &&
              offsetof(INPUT, ki.dwFlags) == offsetof(keyInput, Flags) &&
              offsetof(INPUT, ki.time) == offsetof(keyInput, Time) &&
              offsetof(INPUT, ki.dwExtraInfo) == offsetof(keyInput, Extra));
static_assert(INPUT_MOUSE == inputMouse && INPUT_KEYBOARD == inputKeyboard);
static_assert(MOUSEEVENTF_MOVE == mouseMove && MOUSEEVENTF_LEFTDOWN == mouseLeftDown &&
              MOUSEEVENTF_LEFTUP == mouseLeftUp && MOUSEEVENTF_RIGHTDOWN == mouseRightDown &&
              MOUSEEVENTF_RIGHTUP == mouseRightUp && MOUSEEVENTF_ABSOLUTE == mouseAbsolute);
static_assert(MOUSEEVENTF_WHEEL == mouseWheel && MOUSEEVENTF_HWHEEL == mouseHorizontalWheel &&
              WHEEL_DELTA == wheelNotch);
static_assert(KEYEVENTF_KEYUP == keyUp && KEYEVENTF_UNICODE == keyUnicode);
// The virtual keys that the records name.
static_assert(VK_CONTROL == vkControl && VK_MENU == vkMenu && VK_SHIFT == vkShift &&
              VK_LWIN == vkLeftWin);
static_assert(virtualKey(SpecialKey::enter) == VK_RETURN && virtualKey(SpecialKey::tab) == VK_TAB &&
              virtualKey(SpecialKey::backspace) == VK_BACK &&
              virtualKey(SpecialKey::esc) == VK_ESCAPE &&
              virtualKey(SpecialKey::space) == VK_SPACE &&
              virtualKey(SpecialKey::left) == VK_LEFT && virtualKey(SpecialKey::up) == VK_UP &&
              virtualKey(SpecialKey::right) == VK_RIGHT &&
              virtualKey(SpecialKey::down) == VK_DOWN &&
              virtualKey(SpecialKey::deleteKey) == VK_DELETE);
static_assert(virtualKey(SpecialKey::home) == VK_HOME && virtualKey(SpecialKey::end) == VK_END &&
              virtualKey(SpecialKey::pageUp) == VK_PRIOR &&
              virtualKey(SpecialKey::pageDown) == VK_NEXT &&
              virtualKey(SpecialKey::insert) == VK_INSERT);
static_assert(virtualKey(SpecialKey::f1) == VK_F1 && virtualKey(SpecialKey::f2) == VK_F2 &&
              virtualKey(SpecialKey::f3) == VK_F3 && virtualKey(SpecialKey::f4) == VK_F4 &&
              virtualKey(SpecialKey::f5) == VK_F5 && virtualKey(SpecialKey::f6) == VK_F6 &&
              virtualKey(SpecialKey::f7) == VK_F7 && virtualKey(SpecialKey::f8) == VK_F8 &&
              virtualKey(SpecialKey::f9) == VK_F9 && virtualKey(SpecialKey::f10) == VK_F10 &&
              virtualKey(SpecialKey::f11) == VK_F11 && virtualKey(SpecialKey::f12) == VK_F12);

// SendInput of user32.dll, looked up by name on first use, with the records of one action in
// one call: Windows inserts them in a row, with no other input between them (a shortcut's
// modifiers are not mixed with the customer's own typing). Its result (the number of events
// inserted) is not looked at: input that Windows refuses is lost without notice.
template <typename Record>
void sendInput(const std::vector<Record>& records) {
  static_assert(sizeof(Record) == inputRecordSize);
  if (records.empty()) return;
  using Fn = UINT(WINAPI*)(UINT, const void*, int);
  static const Fn send = dllFunction<Fn>(user32(), "SendInput");
  send(UINT(records.size()), records.data(), inputRecordSize);
}

// The key of a character on the keyboard layout of this thread, from VkKeyScanW of user32.dll:
// its low byte is the virtual key, its high byte the modifiers needed (1 Shift, 2 Ctrl, 4 Alt,
// and higher bits for other shift states); -1 in both when no key gives the character. A
// character that needs more than Shift (AltGr's are Ctrl+Alt) counts as having no key, as
// pressing the shortcut's own modifiers on top would not give it.
std::optional<CharacterKey> characterKey(char16_t unit) {
  using Fn = SHORT(WINAPI*)(WCHAR);
  static const Fn vkKeyScan = dllFunction<Fn>(user32(), "VkKeyScanW");
  const SHORT found = vkKeyScan(WCHAR(unit));
  const auto vk = std::uint8_t(found & 0xff);
  const auto shiftState = std::uint8_t((found >> 8) & 0xff);
  if (vk == 0xff || (shiftState & ~1) != 0) return std::nullopt;
  return CharacterKey{vk, (shiftState & 1) != 0};
}

// The primary screen's size as Windows reports it to a program without DPI awareness, read
// afresh on every call; mouseEvents takes a size below 1 as 1. Capture reads the same two
// metrics, so both agree.
int screenW() {
  return systemMetric(SM_CXSCREEN);
}
int screenH() {
  return systemMetric(SM_CYSCREEN);
}

// Every call catches what a missing user32.dll or function throws: the input is lost like
// refused input.
class WindowsInputSink final : public InputSink {
 public:
  void mouse(const MouseEvent& event) override {
    try {
      sendInput(mouseEvents(event, screenW(), screenH()));
    } catch (...) {
    }
  }

  void pointer(ScreenPoint at) override {
    try {
      sendInput(pointerEvents(at, screenW(), screenH()));
    } catch (...) {
    }
  }

  void wheel(const WheelEvent& event) override {
    try {
      sendInput(wheelEvents(event, screenW(), screenH()));
    } catch (...) {
    }
  }

  void key(const KeyEvent& event) override {
    try {
      sendInput(keyEvents(event, characterKey));
    } catch (...) {
    }
  }
};

}  // namespace

std::unique_ptr<InputSink> makeSystemInputSink() {
  return std::make_unique<WindowsInputSink>();
}

}  // namespace qd
