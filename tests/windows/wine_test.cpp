// The Windows backends against a real user32, gdi32 and kernel32: screen capture, input
// injection, the code box, received files' names, temporary names and zone mark, the upload
// store, listening sockets, stdout's mode, and the program's icon and version resource. Built with
// mingw-w64 and run under Wine on a private X display by scripts/test-wine; it runs as well on
// Windows itself.
#include <gtest/gtest.h>
// Asio's Windows sockets before windows.h, which would bring the older winsock.h.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/console_listener.h"
#include "console/upload_store.h"
#include "desktop/desktop.h"
#include "files/file_names.h"
#include "files/file_system.h"
#include "input/input.h"
#include "input/send_input_records.h"
#include "net/listener.h"
#include "platform/console_output.h"
#include "screen/capture.h"

namespace qd {
namespace {

namespace fs = std::filesystem;

// Handles this thread's messages until `done()` holds or `ms` milliseconds pass; whether it held.
// The default is generous: it is only waited out when a test fails, and a busy machine may take
// seconds to carry an event through Wine and the X server.
template <typename Done>
bool pumpUntil(Done done, int ms = 10000) {
  const ULONGLONG until = GetTickCount64() + ULONGLONG(ms);
  while (true) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (GetTickCount64() >= until) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

int screenWidth() {
  return GetSystemMetrics(SM_CXSCREEN);
}
int screenHeight() {
  return GetSystemMetrics(SM_CYSCREEN);
}

// One message that reached the test window: button messages with the client position; mouse
// moves with the client position and the buttons held (MK_LBUTTON, MK_RBUTTON); wheel messages
// with the screen position and the movement; key messages with the virtual-key code and
// WM_CHAR with the UTF-16 code unit, both with the modifiers held as the window read them.
struct Seen {
  UINT message;
  WPARAM code = 0;
  int x = 0, y = 0;
  int held = 0;   // TestWindow::ctrlHeld ... winHeld
  int delta = 0;  // wheel movement, 120 a notch
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{msg 0x" << std::hex << s.message << " code 0x" << s.code << std::dec << " at "
             << s.x << "," << s.y << " held " << s.held << " delta " << s.delta << "}";
}

// A borderless, top-most window of one colour at a known place on the screen that records the
// messages of Seen. One for the whole run, made on first use by the main thread and never
// destroyed: Wine gives a window that goes away two seconds to leave the X display.
class TestWindow {
 public:
  static constexpr COLORREF colour = RGB(200, 30, 90);
  static constexpr int left = 100, top = 80, width = 320, height = 240;
  static constexpr const wchar_t* className = L"QuarnellWineTestWindow";
  // Seen::held: the modifiers down as the window read a key message.
  static constexpr int ctrlHeld = 1, altHeld = 2, shiftHeld = 4, winHeld = 8;

  // The window, cleared of what it saw, in the foreground with the keyboard focus.
  static TestWindow& ready() {
    static TestWindow* const window = new TestWindow;
    window->seen.clear();
    const HWND hwnd = window->hwnd_;
    if (hwnd != nullptr) {
      SetForegroundWindow(hwnd);
      SetFocus(hwnd);
      pumpUntil([&] { return GetForegroundWindow() == hwnd && GetFocus() == hwnd; });
    }
    return *window;
  }

  HWND hwnd() const { return hwnd_; }
  std::vector<Seen> seen;

  // The messages seen of the given kinds, in order.
  std::vector<Seen> only(std::initializer_list<UINT> kinds) const {
    std::vector<Seen> out;
    for (const Seen& s : seen) {
      for (UINT k : kinds) {
        if (s.message == k) out.push_back(s);
      }
    }
    return out;
  }
  bool saw(UINT message, WPARAM code) const {
    for (const Seen& s : seen) {
      if (s.message == message && s.code == code) return true;
    }
    return false;
  }
  bool saw(UINT message) const {
    for (const Seen& s : seen) {
      if (s.message == message) return true;
    }
    return false;
  }

 private:
  TestWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &TestWindow::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = CreateSolidBrush(colour);
    wc.lpszClassName = className;
    if (RegisterClassW(&wc) == 0) return;
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, className, L"Quarnell test window",
                            WS_POPUP | WS_VISIBLE, left, top, width, height, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
    if (hwnd_ != nullptr) UpdateWindow(hwnd_);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      switch (msg) {
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
          self->seen.push_back({msg, 0, short(LOWORD(l)), short(HIWORD(l))});
          break;
        case WM_MOUSEMOVE:
          self->seen.push_back({msg, w & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON), short(LOWORD(l)),
                                short(HIWORD(l))});
          break;
        case WM_MOUSEWHEEL:
        case WM_MOUSEHWHEEL:
          self->seen.push_back(
              {msg, 0, short(LOWORD(l)), short(HIWORD(l)), 0, GET_WHEEL_DELTA_WPARAM(w)});
          break;
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP:
        case WM_CHAR:
          self->seen.push_back({msg, w, 0, 0, heldModifiers()});
          break;
        default:
          break;
      }
    }
    return DefWindowProcW(hwnd, msg, w, l);
  }

  // The modifiers down for this thread's input, as of the message being handled.
  static int heldModifiers() {
    const auto down = [](int vk) { return GetKeyState(vk) < 0; };
    return (down(VK_CONTROL) ? ctrlHeld : 0) | (down(VK_MENU) ? altHeld : 0) |
           (down(VK_SHIFT) ? shiftHeld : 0) | (down(VK_LWIN) || down(VK_RWIN) ? winHeld : 0);
  }

  HWND hwnd_ = nullptr;
};

// Whether this runs under Wine rather than Windows (Wine's ntdll has a function of its own).
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The pointer's place on the screen.
POINT cursor() {
  POINT p{-1, -1};
  GetCursorPos(&p);
  return p;
}

// ----- the records handed to the system -----

TEST(Records, InputAndBitmapInfoHeaderAre40BytesWithTheirFieldsInPlace) {
  EXPECT_EQ(sizeof(INPUT), 40u);
  EXPECT_EQ(offsetof(INPUT, type), 0u);
  EXPECT_EQ(offsetof(INPUT, mi.dx), 8u);
  EXPECT_EQ(offsetof(INPUT, mi.dy), 12u);
  EXPECT_EQ(offsetof(INPUT, mi.mouseData), 16u);
  EXPECT_EQ(offsetof(INPUT, mi.dwFlags), 20u);
  EXPECT_EQ(offsetof(INPUT, mi.time), 24u);
  EXPECT_EQ(offsetof(INPUT, mi.dwExtraInfo), 32u);
  EXPECT_EQ(offsetof(INPUT, ki.wVk), 8u);
  EXPECT_EQ(offsetof(INPUT, ki.wScan), 10u);
  EXPECT_EQ(offsetof(INPUT, ki.dwFlags), 12u);
  EXPECT_EQ(offsetof(INPUT, ki.time), 16u);
  EXPECT_EQ(offsetof(INPUT, ki.dwExtraInfo), 24u);
  EXPECT_EQ(sizeof(mouseInput), sizeof(INPUT));
  EXPECT_EQ(sizeof(keyInput), sizeof(INPUT));

  EXPECT_EQ(sizeof(BITMAPINFOHEADER), 40u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biSize), 0u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biWidth), 4u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biHeight), 8u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biPlanes), 12u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biBitCount), 14u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biCompression), 16u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biSizeImage), 20u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biXPelsPerMeter), 24u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biYPelsPerMeter), 28u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biClrUsed), 32u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biClrImportant), 36u);
}

TEST(Records, SendInputTakesOurRecordsWithTheSize40AndRefusesAnyOther) {
  mouseInput still;  // a relative move by nothing
  still.Flags = mouseMove;
  EXPECT_EQ(SendInput(1, reinterpret_cast<INPUT*>(&still), inputRecordSize), 1u);
  EXPECT_EQ(SendInput(1, reinterpret_cast<INPUT*>(&still), inputRecordSize - 8), 0u);
  keyInput shiftUp;  // releasing a key that is not down changes nothing
  shiftUp.Vk = VK_SHIFT;
  shiftUp.Flags = keyUp;
  EXPECT_EQ(SendInput(1, reinterpret_cast<INPUT*>(&shiftUp), inputRecordSize), 1u);
}

// ----- screen capture -----

// Whether `shot` shows the test window's colour at screen pixel (x, y).
bool showsWindowAt(const Picture& shot, int x, int y) {
  const auto p = shot.pixel(x, y);
  return p[0] == GetRValue(TestWindow::colour) && p[1] == GetGValue(TestWindow::colour) &&
         p[2] == GetBValue(TestWindow::colour) && p[3] == 255;
}

TEST(Capture, CaptureScreenAndSafeCaptureSeeTheWholeScreenAndTheTestWindow) {
  TestWindow& window = TestWindow::ready();
  ASSERT_NE(window.hwnd(), nullptr);
  const std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  const int cx = TestWindow::left + TestWindow::width / 2;
  const int cy = TestWindow::top + TestWindow::height / 2;

  // The window reaches the screen a moment after it is shown.
  PictureRef shot;
  pumpUntil([&] {
    Result<ScreenShot> r = safeCapture(*source, kFullWidth);
    if (!r) return false;
    shot = r->picture;
    return showsWindowAt(*shot, cx, cy);
  });
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width(), screenWidth());
  EXPECT_EQ(shot->height(), screenHeight());
  // Its corners are exactly where the window was placed, and the pixels beside them are not it.
  const int l = TestWindow::left, t = TestWindow::top;
  const int r = l + TestWindow::width - 1, b = t + TestWindow::height - 1;
  EXPECT_TRUE(showsWindowAt(*shot, l, t));
  EXPECT_TRUE(showsWindowAt(*shot, r, b));
  EXPECT_FALSE(showsWindowAt(*shot, l - 1, t));
  EXPECT_FALSE(showsWindowAt(*shot, l, t - 1));
  EXPECT_FALSE(showsWindowAt(*shot, r + 1, b));
  EXPECT_FALSE(showsWindowAt(*shot, r, b + 1));

  // captureScreen itself gives the same picture, opaque everywhere.
  Result<ScreenShot> direct = source->captureScreen(kFullWidth);
  ASSERT_TRUE(direct.ok()) << direct.error();
  const Picture& pic = *direct->picture;
  ASSERT_EQ(pic.width(), screenWidth());
  ASSERT_EQ(pic.height(), screenHeight());
  EXPECT_TRUE(showsWindowAt(pic, cx, cy));
  std::size_t notOpaque = 0;
  for (std::size_t i = 3; i < pic.byteSize(); i += 4) notOpaque += pic.data()[i] != 255;
  EXPECT_EQ(notOpaque, 0u);

  // Asked for a narrower picture, it scales the same screen and gives the screen's size.
  Result<ScreenShot> narrow = safeCapture(*source, screenWidth() / 2);
  ASSERT_TRUE(narrow.ok());
  EXPECT_EQ(narrow->screenWidth, screenWidth());
  EXPECT_EQ(narrow->screenHeight, screenHeight());
  EXPECT_EQ(narrow->picture->width(), screenWidth() / 2);
}

// The pointer in the capture: the arrow's dark outline and light inside at the pointer's place
// (its position less its hotspot, the tip dark on the position itself) over the plain test
// window, and the window's colour all around it; moved, it follows. A source that leaves the
// pointer out shows the window alone. (The arrow's edges and shadow are blended, so its box
// holds other colours too.)
TEST(Capture, ThePointerIsDrawnWhereItIsWithItsShape) {
  TestWindow& window = TestWindow::ready();
  ASSERT_NE(window.hwnd(), nullptr);
  const HCURSOR arrow = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  ICONINFO icon{};
  ASSERT_TRUE(GetIconInfo(arrow, &icon));
  if (icon.hbmMask != nullptr) DeleteObject(icon.hbmMask);
  if (icon.hbmColor != nullptr) DeleteObject(icon.hbmColor);
  const int hotX = int(icon.xHotspot), hotY = int(icon.yHotspot);
  const int boxW = GetSystemMetrics(SM_CXCURSOR), boxH = GetSystemMetrics(SM_CYCURSOR);
  ASSERT_GT(boxW, 0);
  ASSERT_GT(boxH, 0);

  // Pixels of the window's inside by what they show: the window's colour, or else dark or
  // light, counted inside the pointer's box at (x, y) and outside it.
  struct Count {
    int dark = 0, light = 0, otherInBox = 0, notWindowOutside = 0;
    bool darkTip = false;
  };
  const auto count = [&](const Picture& shot, int x, int y) {
    Count c;
    for (int py = TestWindow::top; py < TestWindow::top + TestWindow::height; ++py) {
      for (int px = TestWindow::left; px < TestWindow::left + TestWindow::width; ++px) {
        const bool inBox =
            px >= x - hotX && px < x - hotX + boxW && py >= y - hotY && py < y - hotY + boxH;
        if (showsWindowAt(shot, px, py)) continue;
        const auto p = shot.pixel(px, py);
        if (!inBox) {
          ++c.notWindowOutside;
        } else if (p[0] < 64 && p[1] < 64 && p[2] < 64) {
          ++c.dark;
          c.darkTip = c.darkTip || (px == x && py == y);
        } else if (p[0] > 192 && p[1] > 192 && p[2] > 192) {
          ++c.light;
        } else {
          ++c.otherInBox;
        }
      }
    }
    return c;
  };

  const std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  const int cx = TestWindow::left + TestWindow::width / 2;
  const int cy = TestWindow::top + TestWindow::height / 2;
  for (const POINT at : {POINT{cx - 80, cy - 60}, POINT{cx + 40, cy + 20}}) {
    ASSERT_TRUE(SetCursorPos(at.x, at.y));
    SetCursor(arrow);
    // The move and the window's answer to it (its class cursor) take a moment to arrive.
    Count seen;
    pumpUntil([&] {
      CURSORINFO info{};
      info.cbSize = sizeof info;
      if (!GetCursorInfo(&info) || info.ptScreenPos.x != at.x || info.ptScreenPos.y != at.y)
        return false;
      Result<ScreenShot> shot = safeCapture(*source, kFullWidth);
      if (!shot) return false;
      seen = count(*shot->picture, at.x, at.y);
      return seen.darkTip && seen.light > 0 && seen.notWindowOutside == 0;
    });
    EXPECT_TRUE(seen.darkTip) << "at " << at.x << "," << at.y;
    EXPECT_GE(seen.dark, 10) << "at " << at.x << "," << at.y;
    EXPECT_GE(seen.light, 10) << "at " << at.x << "," << at.y;
    EXPECT_EQ(seen.notWindowOutside, 0) << "at " << at.x << "," << at.y;
  }

  const std::unique_ptr<ScreenSource> without = makeSystemScreenSource(PointerInFrames::hidden);
  Result<ScreenShot> shot = safeCapture(*without, kFullWidth);
  ASSERT_TRUE(shot.ok());
  const Count bare = count(*shot->picture, cx + 40, cy + 20);
  EXPECT_EQ(bare.dark + bare.light + bare.otherInBox + bare.notWindowOutside, 0);
}

// ----- input injection -----

class Input : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(window.hwnd(), nullptr); }
  void TearDown() override { expectNoModifierHeld(); }

  // Screen pixel of the window's client point (x, y).
  static ScreenPoint onScreen(int x, int y) { return {TestWindow::left + x, TestWindow::top + y}; }

  // No modifier key is down, neither for this thread nor for the system.
  static void expectNoModifierHeld() {
    for (int vk : {VK_CONTROL, VK_MENU, VK_SHIFT, VK_LWIN, VK_RWIN}) {
      EXPECT_GE(GetKeyState(vk), 0) << "virtual key 0x" << std::hex << vk << " is held";
      EXPECT_GE(GetAsyncKeyState(vk), 0) << "virtual key 0x" << std::hex << vk << " is down";
    }
  }

  TestWindow& window = TestWindow::ready();
  std::unique_ptr<InputSink> sink = makeSystemInputSink();
};

// The pointer lands on the pixel asked for. Windows maps 0..65535 back onto the screen with
// its own rounding, so one pixel either way is within its contract.
void expectCursorNear(ScreenPoint want) {
  const POINT got = cursor();
  EXPECT_NEAR(got.x, want.x, 1) << "pointer x";
  EXPECT_NEAR(got.y, want.y, 1) << "pointer y";
}

std::vector<Seen> buttons(const TestWindow& window) {
  return window.only({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP});
}

TEST_F(Input, ClickMovesThePointerAndPressesAndReleasesEachButtonInOrder) {
  const struct {
    MouseButton button;
    UINT down, up;
    POINT at;  // client point
  } cases[] = {
      {MouseButton::left, WM_LBUTTONDOWN, WM_LBUTTONUP, {160, 120}},
      {MouseButton::right, WM_RBUTTONDOWN, WM_RBUTTONUP, {40, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.button));
    window.seen.clear();
    const ScreenPoint at = onScreen(c.at.x, c.at.y);
    sink->mouse({at, c.button, ButtonAction::click});
    ASSERT_TRUE(pumpUntil([&] { return window.saw(c.up); }));
    expectCursorNear(at);
    const auto seen = buttons(window);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, c.down);
    EXPECT_EQ(seen[1].message, c.up);
    for (const Seen& s : seen) {
      EXPECT_NEAR(s.x, c.at.x, 1);
      EXPECT_NEAR(s.y, c.at.y, 1);
    }
  }
}

TEST_F(Input, ADragHoldsTheButtonAlongThePointersPathAndReleasesItAtTheNewPlace) {
  const ScreenPoint from = onScreen(30, 40), via = onScreen(140, 90), to = onScreen(250, 180);
  sink->mouse({from, MouseButton::left, ButtonAction::press});
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_LBUTTONDOWN); }));
  expectCursorNear(from);
  EXPECT_LT(GetKeyState(VK_LBUTTON), 0) << "the button is held after the press";
  std::vector<Seen> seen = buttons(window);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NEAR(seen[0].x, 30, 1);
  EXPECT_NEAR(seen[0].y, 40, 1);
  window.seen.clear();  // the press's own move came before it, with no button

  // The path between the press and the release: moves with the button held.
  const auto movedTo = [&](int x, int y) {
    for (const Seen& s : window.only({WM_MOUSEMOVE})) {
      if (std::abs(s.x - x) <= 1 && std::abs(s.y - y) <= 1) return true;
    }
    return false;
  };
  sink->pointer(via);
  ASSERT_TRUE(pumpUntil([&] { return movedTo(140, 90); }));
  expectCursorNear(via);
  for (const Seen& s : window.only({WM_MOUSEMOVE})) {
    EXPECT_EQ(s.code, WPARAM(MK_LBUTTON)) << s;
  }
  EXPECT_FALSE(window.saw(WM_LBUTTONUP));

  sink->mouse({to, MouseButton::left, ButtonAction::release});
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_LBUTTONUP); }));
  expectCursorNear(to);
  EXPECT_GE(GetKeyState(VK_LBUTTON), 0);
  seen = buttons(window);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, UINT(WM_LBUTTONUP));
  EXPECT_NEAR(seen[0].x, 250, 1);
  EXPECT_NEAR(seen[0].y, 180, 1);

  // The same with the right button, straight back.
  window.seen.clear();
  sink->mouse({to, MouseButton::right, ButtonAction::press});
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_RBUTTONDOWN); }));
  EXPECT_LT(GetKeyState(VK_RBUTTON), 0);
  sink->mouse({from, MouseButton::right, ButtonAction::release});
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_RBUTTONUP); }));
  EXPECT_GE(GetKeyState(VK_RBUTTON), 0);
  EXPECT_EQ(window.only({WM_RBUTTONDOWN, WM_RBUTTONUP}).size(), 2u);
  EXPECT_TRUE(window.only({WM_LBUTTONDOWN, WM_LBUTTONUP}).empty());
}

TEST_F(Input, PointerMovesWithNoButton) {
  sink->pointer(onScreen(10, 10));
  pumpUntil([&] { return window.saw(WM_MOUSEMOVE); });
  window.seen.clear();

  const ScreenPoint at = onScreen(57, 203);
  sink->pointer(at);
  ASSERT_TRUE(pumpUntil([&] {
    const auto moves = window.only({WM_MOUSEMOVE});
    return !moves.empty() && std::abs(moves.back().x - 57) <= 1 &&
           std::abs(moves.back().y - 203) <= 1;
  }));
  expectCursorNear(at);
  for (const Seen& s : window.only({WM_MOUSEMOVE})) EXPECT_EQ(s.code, 0u) << s;
  EXPECT_TRUE(buttons(window).empty());
  EXPECT_GE(GetKeyState(VK_LBUTTON), 0);
  EXPECT_GE(GetKeyState(VK_RBUTTON), 0);
}

TEST_F(Input, ThePointerReachesTheScreenEdges) {
  const int w = screenWidth(), h = screenHeight();
  const struct {
    std::int64_t x, y;
    ScreenPoint want;
  } cases[] = {
      {0, 0, {0, 0}},
      {w - 1, h - 1, {w - 1, h - 1}},
      {w, h, {w - 1, h - 1}},  // a place at fraction 1 is on the last pixel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    sink->pointer({c.x, c.y});
    pumpUntil([&] {
      const POINT p = cursor();
      return std::abs(p.x - c.want.x) <= 1 && std::abs(p.y - c.want.y) <= 1;
    });
    expectCursorNear(c.want);
  }
}

TEST_F(Input, WheelMovesThePointerThenScrollsByWholeNotches) {
  const struct {
    int dx, dy;
    std::vector<Seen> want;  // wheel messages, at their screen point
  } cases[] = {
      // A notch down (dy > 0) is a negative movement, as the wheel turned toward the user.
      {0, 3, {{WM_MOUSEWHEEL, 0, 0, 0, 0, -360}}},
      {0, -1, {{WM_MOUSEWHEEL, 0, 0, 0, 0, 120}}},
      {2, 0, {{WM_MOUSEHWHEEL, 0, 0, 0, 0, 240}}},
      // Vertical first.
      {-1, 1, {{WM_MOUSEWHEEL, 0, 0, 0, 0, -120}, {WM_MOUSEHWHEEL, 0, 0, 0, 0, -120}}},
  };
  int place = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dx " << c.dx << " dy " << c.dy);
    window.seen.clear();
    const ScreenPoint at = onScreen(60 + 40 * place, 50 + 30 * place);
    ++place;
    sink->wheel({at, c.dx, c.dy});
    ASSERT_TRUE(pumpUntil([&] {
      return window.only({WM_MOUSEWHEEL, WM_MOUSEHWHEEL}).size() >= c.want.size();
    })) << "seen "
        << ::testing::PrintToString(window.seen);
    expectCursorNear(at);
    std::vector<Seen> wheels = window.only({WM_MOUSEWHEEL, WM_MOUSEHWHEEL});
    for (Seen& s : wheels) {
      // Both carry the pointer's screen position; Wine 8 gives WM_MOUSEHWHEEL's in the
      // window's client coordinates instead.
      const bool client = s.message == WM_MOUSEHWHEEL && underWine();
      EXPECT_NEAR(s.x, at.x - (client ? TestWindow::left : 0), 1) << s;
      EXPECT_NEAR(s.y, at.y - (client ? TestWindow::top : 0), 1) << s;
      s.x = s.y = 0;
    }
    EXPECT_EQ(wheels, c.want);
    EXPECT_TRUE(buttons(window).empty());
  }
}

// The key messages seen, WM_SYSKEYDOWN and WM_SYSKEYUP (which Windows posts for F10 and with
// Alt held) counted as WM_KEYDOWN and WM_KEYUP: which of them arrives is Windows' choice.
std::vector<Seen> keyStrokes(const TestWindow& window) {
  std::vector<Seen> out = window.only({WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP});
  for (Seen& s : out) {
    if (s.message == WM_SYSKEYDOWN) s.message = WM_KEYDOWN;
    if (s.message == WM_SYSKEYUP) s.message = WM_KEYUP;
  }
  return out;
}

TEST_F(Input, SpecialKeysArriveAsTheirVirtualKeysDownThenUp) {
  const struct {
    SpecialKey key;
    WPARAM vk;
  } cases[] = {
      {SpecialKey::enter, VK_RETURN},   {SpecialKey::tab, VK_TAB},
      {SpecialKey::backspace, VK_BACK}, {SpecialKey::esc, VK_ESCAPE},
      {SpecialKey::space, VK_SPACE},    {SpecialKey::left, VK_LEFT},
      {SpecialKey::up, VK_UP},          {SpecialKey::right, VK_RIGHT},
      {SpecialKey::down, VK_DOWN},      {SpecialKey::deleteKey, VK_DELETE},
      {SpecialKey::home, VK_HOME},      {SpecialKey::end, VK_END},
      {SpecialKey::pageUp, VK_PRIOR},   {SpecialKey::pageDown, VK_NEXT},
      {SpecialKey::insert, VK_INSERT},  {SpecialKey::f1, VK_F1},
      {SpecialKey::f2, VK_F2},          {SpecialKey::f3, VK_F3},
      {SpecialKey::f4, VK_F4},          {SpecialKey::f5, VK_F5},
      {SpecialKey::f6, VK_F6},          {SpecialKey::f7, VK_F7},
      {SpecialKey::f8, VK_F8},          {SpecialKey::f9, VK_F9},
      {SpecialKey::f10, VK_F10},        {SpecialKey::f11, VK_F11},
      {SpecialKey::f12, VK_F12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "virtual key 0x" << std::hex << c.vk);
    window.seen.clear();
    sink->key({c.key, {}});
    ASSERT_TRUE(pumpUntil([&] {
      return !keyStrokes(window).empty() && keyStrokes(window).back().message == WM_KEYUP;
    }));
    EXPECT_EQ(keyStrokes(window), (std::vector<Seen>{{WM_KEYDOWN, c.vk}, {WM_KEYUP, c.vk}}));
  }
  // Enter also types a carriage return.
  window.seen.clear();
  sink->key({SpecialKey::enter, {}});
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_CHAR); }));
  EXPECT_EQ(window.only({WM_CHAR}), (std::vector<Seen>{{WM_CHAR, L'\r'}}));
}

TEST_F(Input, ACharacterIsTypedAsItsUtf16CodeUnits) {
  const struct {
    char32_t character;
    std::vector<WPARAM> units;
  } cases[] = {
      {U'\u00e9', {0xe9}},    // é
      {U'\u20ac', {0x20ac}},  // €, typed with AltGr on European keyboards
      {U'\u03a9', {0x3a9}},   // Ω, on no key of this keyboard
      {U'a', {L'a'}},
      {U'Z', {L'Z'}},                     // no Shift needed: the character itself
      {U'\U0001F600', {0xd83d, 0xde00}},  // 😀, as its two surrogates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << std::uint32_t(c.character));
    window.seen.clear();
    sink->key({c.character, {}});
    sink->key({std::monostate{}, {}});  // nothing
    sink->key({SpecialKey::tab, {}});   // marks the end: its own character is a tab
    ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_CHAR, L'\t'); }));
    std::vector<Seen> want;
    for (WPARAM unit : c.units) want.push_back({WM_CHAR, unit});
    want.push_back({WM_CHAR, L'\t'});
    EXPECT_EQ(window.only({WM_CHAR}), want);
  }
}

TEST_F(Input, ShortcutsHoldTheirModifiersAroundTheKey) {
  constexpr int c = TestWindow::ctrlHeld, a = TestWindow::altHeld, s = TestWindow::shiftHeld,
                w = TestWindow::winHeld;
  const struct {
    const char* name;
    KeyEvent event;
    std::vector<Seen> want;  // key messages, with the modifiers held as each arrived
  } cases[] = {
      {"Ctrl+C",
       {U'c', {.ctrl = true}},
       {{WM_KEYDOWN, VK_CONTROL, 0, 0, c},
        {WM_KEYDOWN, 'C', 0, 0, c},
        {WM_KEYUP, 'C', 0, 0, c},
        {WM_KEYUP, VK_CONTROL}}},
      {"Ctrl+Shift+T",
       {U't', {.ctrl = true, .shift = true}},
       {{WM_KEYDOWN, VK_CONTROL, 0, 0, c},
        {WM_KEYDOWN, VK_SHIFT, 0, 0, c | s},
        {WM_KEYDOWN, 'T', 0, 0, c | s},
        {WM_KEYUP, 'T', 0, 0, c | s},
        {WM_KEYUP, VK_SHIFT, 0, 0, c},
        {WM_KEYUP, VK_CONTROL}}},
      // A capital letter is Shift and its key on any Latin layout: Shift comes with it.
      {"Ctrl+capital T",
       {U'T', {.ctrl = true}},
       {{WM_KEYDOWN, VK_CONTROL, 0, 0, c},
        {WM_KEYDOWN, VK_SHIFT, 0, 0, c | s},
        {WM_KEYDOWN, 'T', 0, 0, c | s},
        {WM_KEYUP, 'T', 0, 0, c | s},
        {WM_KEYUP, VK_SHIFT, 0, 0, c},
        {WM_KEYUP, VK_CONTROL}}},
      {"Shift+Tab",
       {SpecialKey::tab, {.shift = true}},
       {{WM_KEYDOWN, VK_SHIFT, 0, 0, s},
        {WM_KEYDOWN, VK_TAB, 0, 0, s},
        {WM_KEYUP, VK_TAB, 0, 0, s},
        {WM_KEYUP, VK_SHIFT}}},
      {"Ctrl+Home",
       {SpecialKey::home, {.ctrl = true}},
       {{WM_KEYDOWN, VK_CONTROL, 0, 0, c},
        {WM_KEYDOWN, VK_HOME, 0, 0, c},
        {WM_KEYUP, VK_HOME, 0, 0, c},
        {WM_KEYUP, VK_CONTROL}}},
      {"Ctrl+Alt+Shift+Win+F5",
       {SpecialKey::f5, {.ctrl = true, .alt = true, .shift = true, .meta = true}},
       {{WM_KEYDOWN, VK_CONTROL, 0, 0, c},
        {WM_KEYDOWN, VK_MENU, 0, 0, c | a},
        {WM_KEYDOWN, VK_SHIFT, 0, 0, c | a | s},
        {WM_KEYDOWN, VK_LWIN, 0, 0, c | a | s | w},
        {WM_KEYDOWN, VK_F5, 0, 0, c | a | s | w},
        {WM_KEYUP, VK_F5, 0, 0, c | a | s | w},
        {WM_KEYUP, VK_LWIN, 0, 0, c | a | s},
        {WM_KEYUP, VK_SHIFT, 0, 0, c | a},
        {WM_KEYUP, VK_MENU, 0, 0, c},
        {WM_KEYUP, VK_CONTROL}}},
      {"Win alone",
       {std::monostate{}, {.meta = true}},
       {{WM_KEYDOWN, VK_LWIN, 0, 0, w}, {WM_KEYUP, VK_LWIN}}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    window.seen.clear();
    sink->key(t.event);
    ASSERT_TRUE(pumpUntil([&] { return keyStrokes(window).size() >= t.want.size(); }))
        << "seen " << ::testing::PrintToString(window.seen);
    EXPECT_EQ(keyStrokes(window), t.want);
    expectNoModifierHeld();
  }

  // Ctrl+C also reaches a program as the character that Windows makes of it (ETX).
  window.seen.clear();
  sink->key({U'c', {.ctrl = true}});
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_KEYUP, VK_CONTROL); }));
  EXPECT_EQ(window.only({WM_CHAR}), (std::vector<Seen>{{WM_CHAR, 0x03, 0, 0, c}}));
}

TEST_F(Input, AShortcutsCharacterOnNoKeyIsTypedWithinTheModifiers) {
  constexpr int c = TestWindow::ctrlHeld;
  window.seen.clear();
  sink->key({U'\u03a9', {.ctrl = true}});  // Ω
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_KEYUP, VK_CONTROL); }));
  EXPECT_EQ(window.only({WM_CHAR}), (std::vector<Seen>{{WM_CHAR, 0x3a9, 0, 0, c}}));
  const std::vector<Seen> strokes = keyStrokes(window);
  ASSERT_GE(strokes.size(), 2u);
  EXPECT_EQ(strokes.front(), (Seen{WM_KEYDOWN, VK_CONTROL, 0, 0, c}));
  EXPECT_EQ(strokes.back(), (Seen{WM_KEYUP, VK_CONTROL}));
}

// ----- the code box -----

// The text of the first static control of `box` that has any.
std::wstring boxText(HWND box) {
  std::wstring found;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t cls[32] = {};
        GetClassNameW(child, cls, 32);
        wchar_t text[512] = {};
        GetWindowTextW(child, text, 512);
        if (lstrcmpiW(cls, L"Static") == 0 && text[0] != L'\0') {
          *reinterpret_cast<std::wstring*>(out) = text;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

HWND findCodeBox() {
  return FindWindowW(L"#32770", L"Quarnell Desk");  // the class of dialog boxes
}

TEST(ShowCode, ShowsTheCodeInABoxAndReturnsOnlyWhenTheBoxIsClosed) {
  std::atomic<bool> returned{false};
  std::thread shower([&] {
    showCode("123456", "Give this code to Quarnell support. It works from any city.");
    returned = true;
  });
  HWND box = nullptr;
  pumpUntil([&] { return (box = findCodeBox()) != nullptr; });
  if (box == nullptr) {
    shower.detach();  // it may still show one later; the process ends with the test run
    FAIL() << "no window titled Quarnell Desk";
  }
  pumpUntil([&] { return IsWindowVisible(box) != FALSE; });
  EXPECT_EQ(boxText(box),
            L"Your code is 123456\r\n\r\nKeep this program open.\r\nGive this code to Quarnell "
            L"support. It works from any city.");
  // Windows puts a box of MB_TOPMOST above all other windows; Wine 8 leaves that flag aside.
  if (!underWine()) {
    EXPECT_NE(GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST, 0) << "above all other windows";
  }
  Sleep(300);
  EXPECT_FALSE(returned) << "showCode returned while its box was open";

  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);  // as if OK were pressed
  const bool closed = pumpUntil([&] { return returned.load(); });
  if (!closed) {
    shower.detach();
    FAIL() << "showCode did not return after its box was closed";
  }
  shower.join();
  EXPECT_EQ(findCodeBox(), nullptr);
}

TEST(ShowCode, ATextWithANulCharacterShowsNoBox) {
  std::atomic<bool> returned{false};
  std::thread shower([&] {
    showCode("123456", std::string_view("bad\0status", 10));
    returned = true;
  });
  const bool quick = pumpUntil([&] { return returned.load(); }, 3000);
  if (!quick) {
    if (HWND box = findCodeBox()) PostMessageW(box, WM_COMMAND, IDOK, 0);
    pumpUntil([&] { return returned.load(); }, 3000);
  }
  shower.join();
  EXPECT_TRUE(quick);
}

TEST(Desktop, ExecutablePathIsThisProgram) {
  const std::optional<fs::path> path = executablePath();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "wine_test.exe");
  EXPECT_TRUE(fs::is_regular_file(*path));
}

// ----- received files -----

class ReceivedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    dir = fs::path(temp) / ("quarnell-wine-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    ASSERT_FALSE(files::makeFolders(dir));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Creates the file as the inbox does: a safe, local, unique name, created exclusively.
  fs::path receive(std::string_view offered, std::string_view bytes) {
    const fs::path path =
        files::uniquePath(dir, files::localFileName(files::safeFileName(offered)));
    Result<files::OpenFile> file = files::OpenFile::create(path);
    EXPECT_TRUE(file.ok()) << file.error();
    if (!file) return path;
    EXPECT_FALSE(file->write(bytes));
    EXPECT_FALSE(file->close());
    return path;
  }

  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
};

TEST_F(ReceivedFiles, DeviceNamesBecomePlainFilesInTheFolder) {
  const struct {
    const char* offered;
    const char* saved;
  } cases[] = {
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Com1.log", "_Com1.log"},
      {"LPT9", "_LPT9"},
      {"aux .tar.gz", "_aux .tar.gz"},
      {"C:\\x\\prn", "_prn"},
      {"console.txt", "console.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    const fs::path path = receive(c.offered, c.offered);
    EXPECT_EQ(path.filename().string(), c.saved);
    EXPECT_EQ(path.parent_path(), dir);
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(contents(path), c.offered);
  }
  EXPECT_EQ(names().size(), std::size(cases));
  // A second file of the same name is numbered beside the first.
  EXPECT_EQ(receive("con", "again").filename().string(), "_con-2");
}

TEST_F(ReceivedFiles, TheZoneMarkIsWrittenOrItsFailureLeavesTheFileWhole) {
  const fs::path path = receive("setup.exe", "MZ file bytes");
  const std::error_code ec = files::markFromInternet(path);
  EXPECT_EQ(contents(path), "MZ file bytes");
  EXPECT_EQ(fs::file_size(path), 13u);
  std::ifstream stream(fs::path(path.native() + L":Zone.Identifier"), std::ios::binary);
  if (!ec) {
    ASSERT_TRUE(stream.is_open()) << "the mark was reported written but cannot be read";
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stream), {}),
              "[ZoneTransfer]\r\nZoneId=3\r\n");
    std::cout << "[          ] the Zone.Identifier stream was written and read back\n";
  } else {
    std::cout << "[          ] this file system keeps no streams (" << ec.message()
              << "): the file stays, unmarked\n";
  }
  // On NTFS the stream belongs to the file and the folder lists the file alone. Wine keeps a
  // stream as a file of its own beside it, named "setup.exe:Zone.Identifier".
  if (!underWine()) {
    EXPECT_EQ(names(), std::vector<std::string>{"setup.exe"});
  }
}

// The way the inbox keeps a file being received: under its hidden temporary name, then moved
// to its name once complete, where a file already there is never replaced, and marked there.
// A partial file cannot be deleted while it is open, so a transfer that ends closes it first.
TEST_F(ReceivedFiles, APartialFileIsNamedOnlyWhereNothingIsAndMarkedThere) {
  const fs::path partial = dir / files::partialName("setup.exe");
  Result<files::OpenFile> file = files::OpenFile::create(partial);
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_FALSE(file->write("MZ whole"));
  EXPECT_TRUE(files::removeFile(partial)) << "deleted while open";
  ASSERT_FALSE(file->close());

  const fs::path mine = receive("setup.exe", "the person's own");
  EXPECT_TRUE(files::moveFile(partial, mine)) << "an existing file was replaced";
  EXPECT_EQ(contents(mine), "the person's own");
  EXPECT_EQ(contents(partial), "MZ whole");

  const fs::path named = files::uniquePath(dir, "setup.exe");
  EXPECT_EQ(named.filename(), "setup-2.exe");
  ASSERT_FALSE(files::moveFile(partial, named));
  EXPECT_EQ(names(), (std::vector<std::string>{"setup-2.exe", "setup.exe"}));
  EXPECT_EQ(contents(named), "MZ whole");
  if (!files::markFromInternet(named)) {
    std::ifstream stream(fs::path(named.native() + L":Zone.Identifier"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stream), {}),
              "[ZoneTransfer]\r\nZoneId=3\r\n");
  }

  // A partial file whose transfer ended: closed above, so it can go.
  const fs::path abandoned = dir / files::partialName("b.txt");
  Result<files::OpenFile> other = files::OpenFile::create(abandoned);
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_FALSE(other->close());
  EXPECT_FALSE(files::removeFile(abandoned));
  EXPECT_FALSE(fs::exists(abandoned));
}

// ----- listening sockets -----

// Wine runs on Linux sockets, where no two sockets listen on one port whatever their options,
// so a second listener is refused there even with SO_REUSEADDR. What Wine shows is that the
// option asked for is set (exclusive use, no address reuse) and that a taken port is refused;
// only Windows itself shows the fault the exclusive bind prevents, a second socket taking a
// port that another listens on when SO_REUSEADDR is set (see docs/WINDOWS.md).
BOOL socketFlag(SOCKET s, int option) {
  BOOL value = FALSE;
  int size = sizeof value;
  if (getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&value), &size) != 0) return 2;
  return value;
}

TEST(Listeners, APortThatOneListensOnIsBoundExclusivelyAndRefusedToASecond) {
  namespace asio = boost::asio;
  asio::io_context io;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  asio::ip::tcp::acceptor first(io), second(io);
  ASSERT_FALSE(net::openListener(first, {loopback, 0}));
  EXPECT_EQ(socketFlag(first.native_handle(), SO_EXCLUSIVEADDRUSE), TRUE);
  EXPECT_EQ(socketFlag(first.native_handle(), SO_REUSEADDR), FALSE);
  const std::uint16_t port = first.local_endpoint().port();
  EXPECT_TRUE(net::openListener(second, {loopback, port})) << "two listeners on one port";
  EXPECT_FALSE(second.is_open());
}

TEST(Listeners, TheConsoleListensOnAnotherPortWhenItsOwnIsTaken) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor other(io), console(io);
  ASSERT_FALSE(net::openListener(other, {asio::ip::make_address_v4("127.0.0.1"), 0}));
  const std::uint16_t taken = other.local_endpoint().port();
  ASSERT_FALSE(console::listenOnLoopback(console, taken));
  const std::uint16_t got = console.local_endpoint().port();
  EXPECT_NE(got, taken);
  EXPECT_NE(got, 0);
}

// ----- the console window's output -----

// The start-up lines, written as the program writes them, end in a line feed alone: standard
// output, in text mode when a Windows program starts, is put in binary mode first.
TEST(ConsoleOutput, LinesEndInALineFeedAloneOnceStdoutWritesBytes) {
  wchar_t temp[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
  const fs::path path =
      fs::path(temp) / ("quarnell-stdout-" + std::to_string(GetCurrentProcessId()));
  std::cout.flush();
  std::fflush(stdout);
  const int out = _fileno(stdout);
  const int saved = _dup(out);
  ASSERT_GE(saved, 0);
  const int file =
      _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
  ASSERT_GE(file, 0);
  ASSERT_EQ(_dup2(file, out), 0);  // stdout now writes to the file, in text mode
  _close(file);

  const bool set = platform::writeStdoutAsBytes();
  std::cout << "Quarnell Desk\nCode: 123456\nKeep this window open.\n";
  std::cout.flush();
  std::fflush(stdout);
  const int mode = _setmode(out, _O_BINARY);  // reports the mode it finds

  _dup2(saved, out);
  _close(saved);
  std::ifstream in(path, std::ios::binary);
  const std::string written(std::istreambuf_iterator<char>(in), {});
  in.close();
  fs::remove(path);
  EXPECT_TRUE(set);
  EXPECT_EQ(mode, _O_BINARY);
  EXPECT_EQ(written, "Quarnell Desk\nCode: 123456\nKeep this window open.\n");
}

// ----- the program's resources -----

TEST(Resources, TheIconHasEverySizeAndTheFileItsVersion) {
  for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    const auto icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size) << "an image of its own, not one scaled from another size";
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }

  const std::wstring path = executablePath().value().native();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  const auto text = [&](const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0) {
      return std::wstring();
    }
    return std::wstring(static_cast<const wchar_t*>(value));
  };
  EXPECT_EQ(text(L"ProductName"), L"Quarnell Desk");
  EXPECT_EQ(text(L"OriginalFilename"), L"quarnell-desk.exe");
  const std::string version = QD_VERSION;
  EXPECT_EQ(text(L"FileVersion"), std::wstring(version.begin(), version.end()));
  void* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &fixed, &length));
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
                std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
                std::to_string(HIWORD(info->dwFileVersionLS)),
            version);
}

// ----- uploads from the console page -----

// The upload spill files in the temporary folder.
std::size_t spillFiles() {
  wchar_t temp[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, temp) == 0) return 0;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(temp)) {
    const std::wstring name = e.path().filename().native();
    n += name.rfind(L"qdu", 0) == 0 && e.path().extension() == L".tmp";
  }
  return n;
}

TEST(UploadStore, AnUploadBeyondTheMemoryPartReadsBackWholeAndLeavesNoFile) {
  const std::size_t before = spillFiles();
  std::string sent;
  {
    console::UploadStore store;
    // 1 MiB pieces of changing bytes, past the memory part by a piece and a bit.
    std::string piece(1 << 20, '\0');
    for (int i = 0; sent.size() < console::UploadStore::kMemoryBytes + (1 << 20) + 4321; ++i) {
      for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = char((i * 131 + j * 7) & 0xff);
      const std::string_view part =
          std::string_view(piece).substr(0, i % 3 == 2 ? 4321 : piece.size());
      ASSERT_TRUE(store.append(part));
      sent.append(part);
    }
    EXPECT_EQ(store.size(), std::int64_t(sent.size()));
    EXPECT_EQ(spillFiles(), before + 1) << "the part beyond memory waits in one temporary file";

    std::string got;
    std::vector<char> buf(700001);  // reads that straddle the end of the memory part
    while (true) {
      Result<std::size_t> n = store.read(buf.data(), buf.size());
      ASSERT_TRUE(n.ok()) << n.error();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == sent) << "read back " << got.size() << " of " << sent.size() << " bytes";
  }
  EXPECT_EQ(spillFiles(), before) << "the temporary file goes with the store";
}

}  // namespace
}  // namespace qd
