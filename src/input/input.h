// Remote input injection: the technician's mouse and keyboard, replayed on this desktop.
// The desktop is reached through an InputSink so that the program can be put together with
// the real one (XTest on X11, SendInput on Windows, picked by the build) or a recording fake.
#pragma once

#include <memory>

#include "input/input_events.h"

namespace qd {

// Something that carries out mouse and key actions. Nothing is reported back: input that the
// system refuses is lost without notice, and the technician sees the effect in later frames.
//
// Thread rules: one sink is used by one thread at a time (the session's control reader task);
// it may move between threads between calls. A sink shares nothing with the screen sources of
// screen/capture.h, so input and capture may run at the same time on different threads.
// No call throws.
class InputSink {
 public:
  virtual ~InputSink() = default;

  // Presses and/or releases a mouse button with the pointer on `event.at`; each button event
  // moves the pointer there first.
  virtual void mouse(const MouseEvent& event) = 0;

  // Moves the pointer to `at`, with no button change (hover, and dragging while a button is
  // held down by an earlier press).
  virtual void pointer(ScreenPoint at) = 0;

  // Moves the pointer to `event.at` and scrolls by its notches, vertical first.
  virtual void wheel(const WheelEvent& event) = 0;

  // Presses and releases one key with its modifiers held around it. A character that no key of
  // the keyboard gives is still typed. An empty key presses and releases only the modifiers.
  virtual void key(const KeyEvent& event) = 0;
};

// The desktop of this machine: X11 (the display named by DISPLAY, through XTest) or Windows
// (SendInput), whichever the program was built for. Making it does not touch the desktop; the
// first action connects, and a connection that breaks is made again on the next action.
std::unique_ptr<InputSink> makeSystemInputSink();

}  // namespace qd
