// Input injection on a real X server: a private Xvfb with a full-screen test window that has
// the focus and records the button and key events it receives.
// GoogleTest before Xlib, whose macros (None, Bool) would clash with its names.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "input/input.h"
#include "testing/primary_monitor.h"
#include "testing/xvfb_server.h"

namespace qd {
namespace {

using std::chrono::milliseconds;
using testing::XvfbServer;

struct Received {
  int type = 0;         // ButtonPress, ButtonRelease, KeyPress, KeyRelease
  unsigned button = 0;  // for buttons
  int rootX = 0, rootY = 0;
  KeySym sym = NoSymbol;  // for keys, as the window's client reads it
  bool operator==(const Received&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Received& r) {
  return out << "{type " << r.type << " button " << r.button << " at " << r.rootX << "," << r.rootY
             << " sym 0x" << std::hex << r.sym << std::dec << "}";
}

Received press(unsigned button, int x, int y) {
  return {ButtonPress, button, x, y, NoSymbol};
}
Received release(unsigned button, int x, int y) {
  return {ButtonRelease, button, x, y, NoSymbol};
}

// A focused window over the whole screen, read by a thread of its own on its own connection,
// the way a real client reads its events: at once, re-reading the keyboard mapping whenever
// the server says it changed.
class TestWindow {
 public:
  TestWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.event_mask =
        ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                            unsigned(DisplayWidth(display_, screen)),
                            unsigned(DisplayHeight(display_, screen)), 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWEventMask, &attributes);
    XMapWindow(display_, window_);
    for (XEvent e;;) {
      XNextEvent(display_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    reader_ = std::thread([this] { read(); });
  }
  ~TestWindow() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Waits until `count` events have arrived since the last take (or 2 s pass) and takes them.
  std::vector<Received> take(std::size_t count) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, std::chrono::seconds(2), [&] { return events_.size() >= count; });
    return std::exchange(events_, {});
  }

 private:
  void read() {
    while (!stop_) {
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      if (XPending(display_) == 0 && poll(&p, 1, 20) <= 0) continue;
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        Received r;
        switch (e.type) {
          case MappingNotify:
            XRefreshKeyboardMapping(&e.xmapping);
            continue;
          case ButtonPress:
          case ButtonRelease:
            r = {e.type, e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root, NoSymbol};
            break;
          case KeyPress:
          case KeyRelease: {
            char text[16];
            KeySym sym = NoSymbol;
            XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
            if (IsModifierKey(sym)) continue;  // Shift around a character: how it is typed
            r = {e.type, 0, 0, 0, sym};
            break;
          }
          default:
            continue;
        }
        {
          std::lock_guard lock(mu_);
          events_.push_back(r);
        }
        arrived_.notify_all();
      }
    }
  }

  Display* display_;
  Window window_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Received> events_;  // guarded by mu_
};

class InputOnXvfb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XvfbServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    window_ = std::make_unique<TestWindow>();
    ASSERT_TRUE(window_->ok());
  }
  void TearDown() override { window_.reset(); }

  static XvfbServer* server_;
  std::unique_ptr<TestWindow> window_;
  std::unique_ptr<InputSink> sink_ = makeSystemInputSink();
};

XvfbServer* InputOnXvfb::server_ = nullptr;

TEST_F(InputOnXvfb, MouseActionsPressAndReleaseTheRightButtonAtTheRightPlace) {
  struct Case {
    std::int64_t x, y;
    const char* button;
    const char* action;
    std::vector<Received> want;
  } cases[] = {
      {960, 270, "left", "click", {press(1, 960, 270), release(1, 960, 270)}},
      {100, 200, "right", "click", {press(3, 100, 200), release(3, 100, 200)}},
      {5, 6, "Right", "", {press(1, 5, 6), release(1, 5, 6)}},
      {7, 8, "middle", "Down", {press(1, 7, 8), release(1, 7, 8)}},
      {9, 10, "", "double", {press(1, 9, 10), release(1, 9, 10)}},
      {1920, 1080, "left", "click", {press(1, 1919, 1079), release(1, 1919, 1079)}},
      {-5, -7, "left", "click", {press(1, 0, 0), release(1, 0, 0)}},
  };
  for (const Case& c : cases) {
    sink_->applyMouse(c.x, c.y, c.button, c.action);
    EXPECT_EQ(window_->take(c.want.size()), c.want)
        << c.x << "," << c.y << " " << c.button << " " << c.action;
  }
}

TEST_F(InputOnXvfb, DownAndUpAreSeparateEventsEachAtItsOwnPlace) {
  sink_->applyMouse(300, 400, "right", "down");
  EXPECT_EQ(window_->take(1), std::vector<Received>{press(3, 300, 400)});
  sink_->applyMouse(310, 410, "right", "up");
  EXPECT_EQ(window_->take(1), std::vector<Received>{release(3, 310, 410)});
}

TEST_F(InputOnXvfb, PixelsAreThoseOfThePrimaryMonitorWhenOneIsMarked) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  testing::markPrimaryMonitor(d, 960, 100, 640, 480);

  sink_->applyMouse(0, 0, "left", "down");
  sink_->applyMouse(640, 480, "left", "up");
  EXPECT_EQ(window_->take(2), (std::vector<Received>{press(1, 960, 100), release(1, 1599, 579)}));

  testing::clearPrimaryMonitor(d);
  XCloseDisplay(d);
}

// The key events that one applyKey delivers, as (press, release) keysym pairs.
std::vector<Received> keyStroke(KeySym sym) {
  return {{KeyPress, 0, 0, 0, sym}, {KeyRelease, 0, 0, 0, sym}};
}

TEST_F(InputOnXvfb, KeysArriveAsTheirKeysymsWithNoModifierLeftAndTheMappingRestored) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  const auto mapping = [&] {
    KeySym* syms = XGetKeyboardMapping(d, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    std::vector<KeySym> all(syms, syms + (maxCode - minCode + 1) * perCode);
    XFree(syms);
    return all;
  };
  const std::vector<KeySym> before = mapping();

  struct Case {
    const char* name;
    bool special;
    KeySym want;  // NoSymbol: nothing is typed
  } cases[] = {
      {"enter", true, XK_Return},
      {"backspace", true, XK_BackSpace},
      {"left", true, XK_Left},
      {"up", true, XK_Up},
      {"right", true, XK_Right},
      {"down", true, XK_Down},
      {"tab", true, XK_Tab},
      {"esc", true, XK_Escape},
      {"space", true, XK_space},
      {"delete", true, XK_Delete},
      {"Enter", true, NoSymbol},
      {"", true, NoSymbol},
      {"", false, NoSymbol},
      {"enter", false, XK_e},
      {"a", false, XK_a},
      {"A", false, XK_A},
      {"@", false, XK_at},
      {"\xc3\xa9", false, XK_eacute},      // é: not on the US layout
      {"ab", false, XK_a},                 // only the first character
      {"\xe2\x82\xac", false, 0x10020ac},  // €, as its Unicode keysym
  };
  for (const Case& c : cases) {
    sink_->applyKey(c.name, c.special);
    // A marker key after each case shows where the case's own events end.
    sink_->applyKey("z", false);
    std::vector<Received> want;
    if (c.want != NoSymbol) want = keyStroke(c.want);
    for (const Received& r : keyStroke(XK_z)) want.push_back(r);
    EXPECT_EQ(window_->take(want.size()), want) << "\"" << c.name << "\" special " << c.special;

    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    EXPECT_EQ(state.mods, 0) << "modifier left after \"" << c.name << "\"";
  }
  EXPECT_EQ(mapping(), before);
  XCloseDisplay(d);
}

TEST_F(InputOnXvfb, CapsLockDoesNotChangeTheTypedCase) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
  XSync(d, False);
  for (auto [name, sym] : {std::pair{"a", KeySym(XK_a)}, {"A", XK_A}, {"\xc3\xa9", XK_eacute}}) {
    sink_->applyKey(name, false);
    EXPECT_EQ(window_->take(2), keyStroke(sym)) << name;
  }
  XkbStateRec state{};
  XkbGetState(d, XkbUseCoreKbd, &state);
  EXPECT_EQ(state.base_mods | state.latched_mods, 0) << "a modifier key left pressed";
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  XCloseDisplay(d);
}

TEST(InputX11, ALostDisplayIsSurvivedAndUsedAgainWhenItIsBack) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 24, {}});
  ASSERT_TRUE(server);
  std::unique_ptr<InputSink> sink = makeSystemInputSink();
  sink->applyMouse(1, 1, "left", "click");
  server->stop();
  sink->applyMouse(2, 2, "left", "click");
  sink->applyKey("a", false);
  ASSERT_TRUE(server->restart());
  TestWindow window;
  ASSERT_TRUE(window.ok());
  sink->applyMouse(3, 4, "left", "click");
  EXPECT_EQ(window.take(2), (std::vector<Received>{press(1, 3, 4), release(1, 3, 4)}));
}

}  // namespace
}  // namespace qd
