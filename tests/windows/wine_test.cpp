// The Windows backends against a real user32, gdi32 and kernel32: screen capture, input
// injection, the code box, received files' names and zone mark, the upload store, and the
// program's icon and version resource. Built with mingw-w64 and run under Wine on a private X
// display by scripts/test-wine; it runs as well on Windows itself.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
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

#include "console/upload_store.h"
#include "desktop/desktop.h"
#include "files/file_names.h"
#include "files/file_system.h"
#include "input/input.h"
#include "platform/windows/send_input_records.h"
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

// One message that reached the test window: button messages with the client position,
// key messages with the virtual-key code, WM_CHAR with the UTF-16 code unit.
struct Seen {
  UINT message;
  WPARAM code = 0;
  int x = 0, y = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{msg 0x" << std::hex << s.message << " code 0x" << s.code << std::dec << " at "
             << s.x << "," << s.y << "}";
}

// A borderless, top-most window of one colour at a known place on the screen that records the
// messages of Seen. One for the whole run, made on first use by the main thread and never
// destroyed: Wine gives a window that goes away two seconds to leave the X display.
class TestWindow {
 public:
  static constexpr COLORREF colour = RGB(200, 30, 90);
  static constexpr int left = 100, top = 80, width = 320, height = 240;
  static constexpr const wchar_t* className = L"QuarnellWineTestWindow";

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
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_CHAR:
          self->seen.push_back({msg, w});
          break;
        default:
          break;
      }
    }
    return DefWindowProcW(hwnd, msg, w, l);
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
    Result<PictureRef> r = safeCapture(*source);
    if (!r) return false;
    shot = *r;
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
  Result<PictureRef> direct = source->captureScreen();
  ASSERT_TRUE(direct.ok()) << direct.error();
  const Picture& pic = **direct;
  ASSERT_EQ(pic.width(), screenWidth());
  ASSERT_EQ(pic.height(), screenHeight());
  EXPECT_TRUE(showsWindowAt(pic, cx, cy));
  std::size_t notOpaque = 0;
  for (std::size_t i = 3; i < pic.byteSize(); i += 4) notOpaque += pic.data()[i] != 255;
  EXPECT_EQ(notOpaque, 0u);
}

// ----- input injection -----

class Input : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(window.hwnd(), nullptr); }

  // Screen pixel of the window's client point (x, y).
  static POINT onScreen(int x, int y) { return {TestWindow::left + x, TestWindow::top + y}; }

  TestWindow& window = TestWindow::ready();
  std::unique_ptr<InputSink> sink = makeSystemInputSink();
};

// The pointer lands on the pixel asked for. Windows maps 0..65535 back onto the screen with
// its own rounding, so one pixel either way is within its contract.
void expectCursorNear(POINT want) {
  const POINT got = cursor();
  EXPECT_NEAR(got.x, want.x, 1) << "pointer x";
  EXPECT_NEAR(got.y, want.y, 1) << "pointer y";
}

TEST_F(Input, ClickMovesThePointerAndPressesAndReleasesEachButtonInOrder) {
  const struct {
    const char* button;
    UINT down, up;
    POINT at;  // client point
  } cases[] = {
      {"left", WM_LBUTTONDOWN, WM_LBUTTONUP, {160, 120}},
      {"right", WM_RBUTTONDOWN, WM_RBUTTONUP, {40, 200}},
      {"middle", WM_LBUTTONDOWN, WM_LBUTTONUP, {300, 10}},  // any other name is the left one
      {"Right", WM_LBUTTONDOWN, WM_LBUTTONUP, {20, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    window.seen.clear();
    const POINT at = onScreen(c.at.x, c.at.y);
    sink->applyMouse(at.x, at.y, c.button, "click");
    ASSERT_TRUE(pumpUntil([&] { return window.saw(c.up); }));
    expectCursorNear(at);
    const auto buttons = window.only({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP});
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].message, c.down);
    EXPECT_EQ(buttons[1].message, c.up);
    for (const Seen& s : buttons) {
      EXPECT_NEAR(s.x, c.at.x, 1);
      EXPECT_NEAR(s.y, c.at.y, 1);
    }
  }
}

TEST_F(Input, DownAndUpInTwoCallsHoldTheButtonBetweenThem) {
  const POINT from = onScreen(30, 40), to = onScreen(250, 180);
  sink->applyMouse(from.x, from.y, "left", "down");
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_LBUTTONDOWN); }));
  expectCursorNear(from);
  EXPECT_LT(GetKeyState(VK_LBUTTON), 0) << "the button is held after the down call";
  EXPECT_FALSE(window.saw(WM_LBUTTONUP));

  sink->applyMouse(to.x, to.y, "left", "up");
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_LBUTTONUP); }));
  expectCursorNear(to);
  EXPECT_GE(GetKeyState(VK_LBUTTON), 0);
  const auto buttons = window.only({WM_LBUTTONDOWN, WM_LBUTTONUP});
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_NEAR(buttons[0].x, 30, 1);
  EXPECT_NEAR(buttons[1].x, 250, 1);
  EXPECT_NEAR(buttons[1].y, 180, 1);

  // The same with the right button.
  window.seen.clear();
  sink->applyMouse(to.x, to.y, "right", "down");
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_RBUTTONDOWN); }));
  EXPECT_LT(GetKeyState(VK_RBUTTON), 0);
  sink->applyMouse(from.x, from.y, "right", "up");
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_RBUTTONUP); }));
  EXPECT_EQ(window.only({WM_RBUTTONDOWN, WM_RBUTTONUP}).size(), 2u);
  EXPECT_TRUE(window.only({WM_LBUTTONDOWN, WM_LBUTTONUP}).empty());
}

TEST_F(Input, ThePointerReachesTheScreenEdges) {
  const int w = screenWidth(), h = screenHeight();
  const struct {
    std::int64_t x, y;
    POINT want;
  } cases[] = {
      {0, 0, {0, 0}},
      {w - 1, h - 1, {w - 1, h - 1}},
      {w, h, {w - 1, h - 1}},  // a click at fraction 1 is on the last pixel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    sink->applyMouse(c.x, c.y, "left", "up");  // nothing to release: it only moves
    pumpUntil([&] {
      const POINT p = cursor();
      return std::abs(p.x - c.want.x) <= 1 && std::abs(p.y - c.want.y) <= 1;
    });
    expectCursorNear(c.want);
  }
}

TEST_F(Input, SpecialKeysArriveAsTheirVirtualKeysDownThenUp) {
  const struct {
    const char* name;
    WPARAM vk;
  } cases[] = {
      {"enter", VK_RETURN}, {"tab", VK_TAB},       {"backspace", VK_BACK}, {"esc", VK_ESCAPE},
      {"space", VK_SPACE},  {"left", VK_LEFT},     {"up", VK_UP},          {"right", VK_RIGHT},
      {"down", VK_DOWN},    {"delete", VK_DELETE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.seen.clear();
    sink->applyKey(c.name, true);
    ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_KEYUP, c.vk); }));
    EXPECT_EQ(window.only({WM_KEYDOWN, WM_KEYUP}),
              (std::vector<Seen>{{WM_KEYDOWN, c.vk}, {WM_KEYUP, c.vk}}));
  }
  // Enter also types a carriage return.
  window.seen.clear();
  sink->applyKey("enter", true);
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_CHAR); }));
  EXPECT_EQ(window.only({WM_CHAR}), (std::vector<Seen>{{WM_CHAR, L'\r'}}));

  // A name outside the table does nothing: only the tab after it arrives.
  window.seen.clear();
  sink->applyKey("Enter", true);
  sink->applyKey("F1", true);
  sink->applyKey("tab", true);
  ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_KEYUP, VK_TAB); }));
  EXPECT_EQ(window.only({WM_KEYDOWN, WM_KEYUP}),
            (std::vector<Seen>{{WM_KEYDOWN, VK_TAB}, {WM_KEYUP, VK_TAB}}));
}

TEST_F(Input, ATextTypesItsFirstCharacterAsOneUtf16CodeUnit) {
  const struct {
    const char* text;
    WPARAM unit;
  } cases[] = {
      {"\xc3\xa9", 0xe9},        // é
      {"\xe2\x82\xac", 0x20ac},  // €
      {"\xce\xa9x", 0x3a9},      // Ω, then a character that is ignored
      {"ab", L'a'},
      {"enter", L'e'},  // not special: the letter e
      {"Z", L'Z'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    window.seen.clear();
    sink->applyKey(c.text, false);
    sink->applyKey("", false);    // nothing
    sink->applyKey("tab", true);  // marks the end: its own character is a tab
    ASSERT_TRUE(pumpUntil([&] { return window.saw(WM_CHAR, L'\t'); }));
    EXPECT_EQ(window.only({WM_CHAR}), (std::vector<Seen>{{WM_CHAR, c.unit}, {WM_CHAR, L'\t'}}));
  }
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
