#include "input/input.h"

#include <windows.h>

#include <cstddef>

#include "platform/windows/dll_function.h"
#include "platform/windows/send_input_records.h"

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
static_assert(KEYEVENTF_KEYUP == keyUp && KEYEVENTF_UNICODE == keyUnicode);

// SendInput of user32.dll, looked up by name on first use; its result (the number of events
// inserted) is not looked at: input that Windows refuses is lost without notice.
void sendInput(const void* record) {
  using Fn = UINT(WINAPI*)(UINT, const void*, int);
  static const Fn send = dllFunction<Fn>(user32(), "SendInput");
  send(1, record, inputRecordSize);
}

// Each call passes a record of its own, made and zeroed for that call.
void sendMouse(const mouseInput& event) {
  mouseInput record = event;
  sendInput(&record);
}

void sendKey(const keyInput& event) {
  keyInput record = event;
  sendInput(&record);
}

// The primary screen's size as Windows reports it to a program without DPI awareness, read
// afresh on every call; at least 1. Capture reads the same two metrics, so both agree.
int atLeastOne(int v) {
  return v < 1 ? 1 : v;
}
int screenW() {
  return atLeastOne(systemMetric(SM_CXSCREEN));
}
int screenH() {
  return atLeastOne(systemMetric(SM_CYSCREEN));
}

class WindowsInputSink final : public InputSink {
 public:
  void applyMouse(std::int64_t x, std::int64_t y, std::string_view button,
                  std::string_view action) override {
    try {
      for (const mouseInput& event : mouseEvents(x, y, button, action, screenW(), screenH())) {
        sendMouse(event);
      }
    } catch (...) {
      // user32.dll or one of its functions missing: the input is lost like refused input.
    }
  }

  void applyKey(std::string_view name, bool special) override {
    try {
      for (const keyInput& event : keyEvents(name, special)) sendKey(event);
    } catch (...) {
    }
  }
};

}  // namespace

std::unique_ptr<InputSink> makeSystemInputSink() {
  return std::make_unique<WindowsInputSink>();
}

}  // namespace qd
