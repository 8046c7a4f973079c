// Input injection on a real X server: a private Xvfb with a full-screen test window that has
// the focus and records the button, motion and key events it receives, with their state masks.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "input/input.h"
#include "testing/primary_monitor.h"
#include "testing/xvfb_server.h"

namespace qd {
namespace {

using testing::XvfbServer;

struct Received {
  int type = 0;              // ButtonPress, ButtonRelease, MotionNotify, KeyPress, KeyRelease
  unsigned button = 0;       // for buttons
  int rootX = 0, rootY = 0;  // for buttons and motion
  KeySym sym = NoSymbol;     // for keys, as the window's client reads it
  unsigned state = 0;        // the modifier and button mask, as far as the window watches it
  bool operator==(const Received&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Received& r) {
  return out << "{type " << r.type << " button " << r.button << " at " << r.rootX << "," << r.rootY
             << " sym 0x" << std::hex << r.sym << " state 0x" << r.state << std::dec << "}";
}

Received press(unsigned button, int x, int y, unsigned state = 0) {
  return {ButtonPress, button, x, y, NoSymbol, state};
}
Received release(unsigned button, int x, int y, unsigned state = 0) {
  return {ButtonRelease, button, x, y, NoSymbol, state};
}
Received motion(int x, int y, unsigned state = 0) {
  return {MotionNotify, 0, x, y, NoSymbol, state};
}
Received keyDown(KeySym sym, unsigned state = 0) {
  return {KeyPress, 0, 0, 0, sym, state};
}
Received keyUp(KeySym sym, unsigned state = 0) {
  return {KeyRelease, 0, 0, 0, sym, state};
}

// What a test window records besides button presses and releases and the key events of keys
// that are not modifiers.
struct Watch {
  bool motion = false;        // pointer motion
  bool modifierKeys = false;  // the modifier keys' own events (else Shift around a character,
                              // how it is typed, is left out)
  unsigned stateMask = 0;     // the bits of each event's state that are recorded
};

// A focused window over the whole screen, read by a thread of its own on its own connection,
// the way a real client reads its events: at once, re-reading the keyboard mapping whenever
// the server says it changed.
class TestWindow {
 public:
  explicit TestWindow(Watch watch = {}) : watch_(watch), display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                            StructureNotifyMask | (watch.motion ? PointerMotionMask : 0);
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
            r = {e.type,           e.xbutton.button, e.xbutton.x_root,
                 e.xbutton.y_root, NoSymbol,         e.xbutton.state & watch_.stateMask};
            break;
          case MotionNotify:
            r = motion(e.xmotion.x_root, e.xmotion.y_root, e.xmotion.state & watch_.stateMask);
            break;
          case KeyPress:
          case KeyRelease: {
            char text[16];
            KeySym sym = NoSymbol;
            XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
            if (IsModifierKey(sym) && !watch_.modifierKeys) continue;
            r = {e.type, 0, 0, 0, sym, e.xkey.state & watch_.stateMask};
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

  const Watch watch_;
  Display* display_;
  Window window_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Received> events_;  // guarded by mu_
};

// A connection of the test's own to look at the server's state.
class Observer {
 public:
  Observer() : display_(XOpenDisplay(nullptr)) {}
  ~Observer() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }

  // The keycodes that are down now, on any device.
  std::vector<int> keysDown() const {
    char keys[32];
    XQueryKeymap(display_, keys);
    std::vector<int> down;
    for (int code = 0; code < 256; ++code) {
      if ((keys[code / 8] >> (code % 8)) & 1) down.push_back(code);
    }
    return down;
  }
  // The modifiers in effect now apart from locks (pressed or latched).
  unsigned modifiersHeld() const {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return unsigned(state.base_mods | state.latched_mods);
  }
  // The pointer's place on the root window and the buttons held.
  Received pointer() const {
    Window root, child;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &x, &y,
                  &mask);
    return motion(rootX, rootY, mask & (Button1Mask | Button2Mask | Button3Mask));
  }

 private:
  Display* display_;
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
    ASSERT_NE(observer_.get(), nullptr);
  }
  // The window that receives the input of the test.
  TestWindow& window(Watch watch = {}) {
    window_ = std::make_unique<TestWindow>(watch);
    EXPECT_TRUE(window_->ok());
    return *window_;
  }
  // Nothing that the sink pressed is still down.
  void expectNothingHeld(const std::string& after) {
    EXPECT_EQ(observer_.keysDown(), std::vector<int>{}) << "keys left down after " << after;
    EXPECT_EQ(observer_.modifiersHeld(), 0u) << "modifiers left in effect after " << after;
    EXPECT_EQ(observer_.pointer().state, 0u) << "buttons left down after " << after;
  }

  static XvfbServer* server_;
  Observer observer_;
  std::unique_ptr<TestWindow> window_;
  std::unique_ptr<InputSink> sink_ = makeSystemInputSink();
};

XvfbServer* InputOnXvfb::server_ = nullptr;

MouseEvent mouseAt(std::int64_t x, std::int64_t y, MouseButton button, ButtonAction action) {
  return {{x, y}, button, action};
}

TEST_F(InputOnXvfb, ClicksPressAndReleaseTheirButtonAtTheirPlaceWithinTheScreen) {
  TestWindow& w = window();
  struct Case {
    MouseEvent event;
    std::vector<Received> want;
  } cases[] = {
      {mouseAt(960, 270, MouseButton::left, ButtonAction::click),
       {press(1, 960, 270), release(1, 960, 270)}},
      {mouseAt(100, 200, MouseButton::right, ButtonAction::click),
       {press(3, 100, 200), release(3, 100, 200)}},
      {mouseAt(1920, 1080, MouseButton::left, ButtonAction::click),
       {press(1, 1919, 1079), release(1, 1919, 1079)}},
      {mouseAt(-5, -7, MouseButton::right, ButtonAction::click),
       {press(3, 0, 0), release(3, 0, 0)}},
  };
  for (const Case& c : cases) {
    sink_->mouse(c.event);
    EXPECT_EQ(w.take(c.want.size()), c.want) << c.event.at.x << "," << c.event.at.y;
  }
  expectNothingHeld("clicks");
}

TEST_F(InputOnXvfb, DownAndUpAreSeparateEventsEachAtItsOwnPlace) {
  TestWindow& w = window();
  sink_->mouse(mouseAt(300, 400, MouseButton::right, ButtonAction::press));
  EXPECT_EQ(w.take(1), std::vector<Received>{press(3, 300, 400)});
  sink_->mouse(mouseAt(310, 410, MouseButton::right, ButtonAction::release));
  EXPECT_EQ(w.take(1), std::vector<Received>{release(3, 310, 410)});
  expectNothingHeld("a right button's down and up");
}

// The pointer moves with no button change; each move is one motion event.
TEST_F(InputOnXvfb, PointerMovesAreMotionOnly) {
  TestWindow& w = window({.motion = true, .stateMask = Button1Mask | Button3Mask});
  sink_->pointer({123, 234});
  sink_->pointer({1900, 5});
  sink_->pointer({-50, 4000});  // taken to the nearest edge
  EXPECT_EQ(w.take(3), (std::vector<Received>{motion(123, 234), motion(1900, 5), motion(0, 1079)}));
  EXPECT_EQ(observer_.pointer(), motion(0, 1079));
}

// A drag as the viewer sends it: down, the pointer's path while the button is held, up at
// another place. The window sees the press at the start, motion with the button held, and the
// release at the end.
TEST_F(InputOnXvfb, DragPressesMovesWithTheButtonHeldAndReleasesElsewhere) {
  TestWindow& w = window({.motion = true, .stateMask = Button1Mask | Button3Mask});
  sink_->pointer({200, 300});  // hovering near the start
  sink_->mouse(mouseAt(211, 311, MouseButton::left, ButtonAction::press));
  sink_->pointer({260, 330});
  sink_->pointer({400, 350});
  EXPECT_EQ(observer_.pointer(), motion(400, 350, Button1Mask)) << "the button is held";
  sink_->mouse(mouseAt(401, 352, MouseButton::left, ButtonAction::release));
  EXPECT_EQ(w.take(7), (std::vector<Received>{
                           motion(200, 300),
                           motion(211, 311),
                           press(1, 211, 311),
                           motion(260, 330, Button1Mask),
                           motion(400, 350, Button1Mask),
                           motion(401, 352, Button1Mask),
                           release(1, 401, 352, Button1Mask),
                       }));
  expectNothingHeld("a drag");
}

// One press and release of the wheel's button per notch at the wheel's place: 4 up, 5 down,
// 6 left, 7 right; vertical first.
TEST_F(InputOnXvfb, WheelNotchesAreButtonsFourToSeven) {
  TestWindow& w = window();
  const auto notches = [](unsigned button, int count, int x, int y) {
    std::vector<Received> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(press(button, x, y));
      out.push_back(release(button, x, y));
    }
    return out;
  };
  const auto join = [](std::vector<Received> a, const std::vector<Received>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    WheelEvent event;
    std::vector<Received> want;
  } cases[] = {
      {{{500, 600}, 0, 3}, notches(5, 3, 500, 600)},
      {{{501, 601}, 0, -1}, notches(4, 1, 501, 601)},
      {{{502, 602}, 2, 0}, notches(7, 2, 502, 602)},
      {{{503, 603}, -1, 0}, notches(6, 1, 503, 603)},
      {{{504, 604}, -2, 1}, join(notches(5, 1, 504, 604), notches(6, 2, 504, 604))},
      {{{5000, -1}, 1, -2}, join(notches(4, 2, 1919, 0), notches(7, 1, 1919, 0))},
  };
  for (const Case& c : cases) {
    sink_->wheel(c.event);
    EXPECT_EQ(w.take(c.want.size()), c.want) << "dx " << c.event.dx << " dy " << c.event.dy;
  }
  expectNothingHeld("the wheel");
}

TEST_F(InputOnXvfb, PixelsAreThoseOfThePrimaryMonitorWhenOneIsMarked) {
  TestWindow& w = window({.motion = true});
  testing::markPrimaryMonitor(observer_.get(), 960, 100, 640, 480);

  sink_->pointer({10, 20});
  sink_->mouse(mouseAt(0, 0, MouseButton::left, ButtonAction::press));
  sink_->wheel({{600, 400}, 0, 1});
  sink_->mouse(mouseAt(640, 480, MouseButton::left, ButtonAction::release));
  EXPECT_EQ(w.take(8),
            (std::vector<Received>{motion(970, 120), motion(960, 100), press(1, 960, 100),
                                   motion(1560, 500), press(5, 1560, 500), release(5, 1560, 500),
                                   motion(1599, 579), release(1, 1599, 579)}));

  testing::clearPrimaryMonitor(observer_.get());
}

KeyEvent keyOf(KeyIdentity key, Modifiers modifiers = {}) {
  return {key, modifiers};
}

std::string describe(const KeyEvent& e) {
  std::ostringstream out;
  if (const auto* s = std::get_if<SpecialKey>(&e.key)) out << "special " << int(*s);
  if (const auto* c = std::get_if<char32_t>(&e.key)) out << "U+" << std::hex << unsigned(*c);
  if (std::holds_alternative<std::monostate>(e.key)) out << "no key";
  out << (e.modifiers.ctrl ? " ctrl" : "") << (e.modifiers.alt ? " alt" : "")
      << (e.modifiers.shift ? " shift" : "") << (e.modifiers.meta ? " meta" : "");
  return out.str();
}

// The key events of one key typed alone: its keysym pressed and released.
std::vector<Received> keyStroke(KeySym sym) {
  return {keyDown(sym), keyUp(sym)};
}

// The server's keyboard mapping, to see that borrowed keys are given back.
std::vector<KeySym> keyboardMapping(Display* d) {
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  KeySym* syms = XGetKeyboardMapping(d, KeyCode(minCode), maxCode - minCode + 1, &perCode);
  std::vector<KeySym> all(syms, syms + (maxCode - minCode + 1) * perCode);
  XFree(syms);
  return all;
}

TEST_F(InputOnXvfb, KeysArriveAsTheirKeysymsWithNothingLeftDownAndTheMappingRestored) {
  TestWindow& w = window();
  const std::vector<KeySym> before = keyboardMapping(observer_.get());

  struct Case {
    KeyIdentity key;
    KeySym want;  // NoSymbol: nothing is typed
  } cases[] = {
      {SpecialKey::enter, XK_Return},
      {SpecialKey::tab, XK_Tab},
      {SpecialKey::backspace, XK_BackSpace},
      {SpecialKey::esc, XK_Escape},
      {SpecialKey::space, XK_space},
      {SpecialKey::left, XK_Left},
      {SpecialKey::up, XK_Up},
      {SpecialKey::right, XK_Right},
      {SpecialKey::down, XK_Down},
      {SpecialKey::deleteKey, XK_Delete},
      {SpecialKey::home, XK_Home},
      {SpecialKey::end, XK_End},
      {SpecialKey::pageUp, XK_Prior},
      {SpecialKey::pageDown, XK_Next},
      {SpecialKey::insert, XK_Insert},
      {SpecialKey::f1, XK_F1},
      {SpecialKey::f5, XK_F5},
      {SpecialKey::f12, XK_F12},
      {U'a', XK_a},
      {U'A', XK_A},
      {U'@', XK_at},
      {U'\u00e9', XK_eacute},  // é: not on the US layout
      {U'\u20ac', 0x10020ac},  // €, as its Unicode keysym
      {U'\n', XK_Return},
      {char32_t(1), NoSymbol},  // a control character with no key
      {std::monostate{}, NoSymbol},
  };
  for (const Case& c : cases) {
    sink_->key(keyOf(c.key));
    // A marker key after each case shows where the case's own events end.
    sink_->key(keyOf(U'z'));
    std::vector<Received> want;
    if (c.want != NoSymbol) want = keyStroke(c.want);
    for (const Received& r : keyStroke(XK_z)) want.push_back(r);
    EXPECT_EQ(w.take(want.size()), want) << describe(keyOf(c.key));
    expectNothingHeld(describe(keyOf(c.key)));
  }
  EXPECT_EQ(keyboardMapping(observer_.get()), before);
}

// Shortcuts: the modifier keys pressed in the order ctrl, alt, shift, meta before the key and
// released in reverse after it, so that the window sees the key with their state. Shift comes
// in also where the character needs it.
TEST_F(InputOnXvfb, ShortcutsHoldTheirModifiersAroundTheKey) {
  TestWindow& w =
      window({.modifierKeys = true, .stateMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask});
  const std::vector<KeySym> before = keyboardMapping(observer_.get());
  const Modifiers ctrl{.ctrl = true};
  const unsigned C = ControlMask, A = Mod1Mask, S = ShiftMask, M = Mod4Mask;
  struct Case {
    KeyEvent event;
    std::vector<Received> want;
  } cases[] = {
      {keyOf(U'a', ctrl),
       {keyDown(XK_Control_L), keyDown(XK_a, C), keyUp(XK_a, C), keyUp(XK_Control_L, C)}},
      {keyOf(SpecialKey::tab, {.alt = true}),
       {keyDown(XK_Alt_L), keyDown(XK_Tab, A), keyUp(XK_Tab, A), keyUp(XK_Alt_L, A)}},
      {keyOf(U't', {.ctrl = true, .shift = true}),
       {keyDown(XK_Control_L), keyDown(XK_Shift_L, C), keyDown(XK_T, C | S), keyUp(XK_T, C | S),
        keyUp(XK_Shift_L, C | S), keyUp(XK_Control_L, C)}},
      {keyOf(std::monostate{}, {.meta = true}), {keyDown(XK_Super_L), keyUp(XK_Super_L, M)}},
      {keyOf(std::monostate{}, {.ctrl = true, .alt = true, .shift = true, .meta = true}),
       {keyDown(XK_Control_L), keyDown(XK_Alt_L, C), keyDown(XK_Shift_L, C | A),
        keyDown(XK_Super_L, C | A | S), keyUp(XK_Super_L, C | A | S | M),
        keyUp(XK_Shift_L, C | A | S), keyUp(XK_Alt_L, C | A), keyUp(XK_Control_L, C)}},
      {keyOf(SpecialKey::tab, {.shift = true}),
       {keyDown(XK_Shift_L), keyDown(XK_ISO_Left_Tab, S), keyUp(XK_ISO_Left_Tab, S),
        keyUp(XK_Shift_L, S)}},
      {keyOf(SpecialKey::f4, {.alt = true}),
       {keyDown(XK_Alt_L), keyDown(XK_F4, A), keyUp(XK_F4, A), keyUp(XK_Alt_L, A)}},
      // '@' needs Shift on this layout: held in its place among the modifiers.
      {keyOf(U'@', ctrl),
       {keyDown(XK_Control_L), keyDown(XK_Shift_L, C), keyDown(XK_at, C | S), keyUp(XK_at, C | S),
        keyUp(XK_Shift_L, C | S), keyUp(XK_Control_L, C)}},
      // é is on no key here: a borrowed one, with the modifier around it all the same.
      {keyOf(U'\u00e9', ctrl),
       {keyDown(XK_Control_L), keyDown(XK_eacute, C), keyUp(XK_eacute, C), keyUp(XK_Control_L, C)}},
  };
  for (const Case& c : cases) {
    sink_->key(c.event);
    EXPECT_EQ(w.take(c.want.size()), c.want) << describe(c.event);
    expectNothingHeld(describe(c.event));
  }
  EXPECT_EQ(keyboardMapping(observer_.get()), before);
}

TEST_F(InputOnXvfb, CapsLockChangesNeitherTheTypedCaseNorTheShortcutsKey) {
  TestWindow& w = window({.modifierKeys = true, .stateMask = ShiftMask | ControlMask});
  XkbLockModifiers(observer_.get(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(observer_.get(), False);
  // Typed alone, a character comes out as itself, with Shift where Caps Lock needs it (a
  // borrowed key for é, which acts as any letter key).
  for (auto [key, sym, shifted] : {std::tuple{U'a', KeySym(XK_a), true},
                                   {U'A', KeySym(XK_A), false},
                                   {U'\u00e9', KeySym(XK_eacute), true}}) {
    sink_->key(keyOf(key));
    std::vector<Received> want = keyStroke(sym);
    if (shifted) {
      want = {keyDown(XK_Shift_L), keyDown(sym, ShiftMask), keyUp(sym, ShiftMask),
              keyUp(XK_Shift_L, ShiftMask)};
    }
    EXPECT_EQ(w.take(want.size()), want) << unsigned(key);
  }
  // Ctrl+A is Ctrl and the A key, which Caps Lock shows as "A", without Shift.
  sink_->key(keyOf(U'a', {.ctrl = true}));
  EXPECT_EQ(w.take(4),
            (std::vector<Received>{keyDown(XK_Control_L), keyDown(XK_A, ControlMask),
                                   keyUp(XK_A, ControlMask), keyUp(XK_Control_L, ControlMask)}));
  EXPECT_EQ(observer_.modifiersHeld(), 0u) << "a modifier key left pressed";
  XkbLockModifiers(observer_.get(), XkbUseCoreKbd, LockMask, 0);
  XSync(observer_.get(), False);
}

TEST(InputX11, ALostDisplayIsSurvivedAndUsedAgainWhenItIsBack) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 24, {}});
  ASSERT_TRUE(server);
  std::unique_ptr<InputSink> sink = makeSystemInputSink();
  sink->mouse(mouseAt(1, 1, MouseButton::left, ButtonAction::click));
  server->stop();
  sink->mouse(mouseAt(2, 2, MouseButton::left, ButtonAction::click));
  sink->pointer({3, 3});
  sink->wheel({{3, 3}, 0, 1});
  sink->key(keyOf(U'a', {.ctrl = true}));
  ASSERT_TRUE(server->restart());
  TestWindow window;
  ASSERT_TRUE(window.ok());
  sink->mouse(mouseAt(3, 4, MouseButton::left, ButtonAction::click));
  EXPECT_EQ(window.take(2), (std::vector<Received>{press(1, 3, 4), release(1, 3, 4)}));
}

}  // namespace
}  // namespace qd
