// Remote input injection: the technician's clicks and key presses, replayed on this desktop.
// The desktop is reached through an InputSink so that the program can be put together with
// the real one (XTest on X11, SendInput on Windows, picked by the build) or a recording fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace qd {

// Something that carries out mouse and key actions. Nothing is reported back: input that the
// system refuses is lost without notice, and the technician sees the effect in later frames.
//
// Thread rules: one sink is used by one thread at a time (the session's control reader task);
// it may move between threads between calls. A sink shares nothing with the screen sources of
// screen/capture.h, so input and capture may run at the same time on different threads.
// Neither call throws.
class InputSink {
 public:
  virtual ~InputSink() = default;

  // Presses and/or releases a mouse button with the pointer on pixel (x, y) of the captured
  // primary screen (column, row; the capture's full size, before any scaling). A position
  // outside the screen is taken to its nearest edge. `button` "right" is the right button and
  // every other value the left one; `action` "down" presses, "up" releases, and every other
  // value ("click", "") presses and releases. Each event moves the pointer there first.
  virtual void applyMouse(std::int64_t x, std::int64_t y, std::string_view button,
                          std::string_view action) = 0;

  // Presses and releases one key. With `special`, `name` is one of "enter", "tab",
  // "backspace", "esc", "space", "left", "up", "right", "down", "delete" (exact case); any
  // other name does nothing. Without it, the first character of `name` (UTF-8) is typed as that
  // character whatever the keyboard layout, the rest ignored; an empty or malformed `name` does
  // nothing. No modifier that the sink pressed stays pressed afterwards.
  virtual void applyKey(std::string_view name, bool special) = 0;
};

// The desktop of this machine: X11 (the display named by DISPLAY, through XTest) or Windows
// (SendInput), whichever the program was built for. Making it does not touch the desktop; the
// first action connects, and a connection that breaks is made again on the next action.
std::unique_ptr<InputSink> makeSystemInputSink();

}  // namespace qd
