// The program's X11 connections. Xlib's default handlers end the whole process on a lost
// connection or on any protocol error; connections opened here never do. A broken connection
// is flagged instead, and protocol errors are collected by an X11ErrorTrap.
//
// Opening the first connection installs process-wide Xlib handlers (protocol errors are
// ignored unless a trap collects them; a lost connection does not exit for displays opened
// here). All X11 code of the program opens its displays here and installs no handlers itself.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>

namespace qd {

// A move-only owner of one Xlib connection, closed on destruction.
// Thread rules: one connection is used by one thread at a time; different connections may be
// used at the same time on different threads.
class X11Display {
 public:
  // Connects to the display named by DISPLAY. An empty owner (get() == nullptr) when there is
  // no display or it cannot be reached.
  static X11Display open();

  X11Display() = default;
  X11Display(X11Display&& other) noexcept;
  X11Display& operator=(X11Display&& other) noexcept;
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;
  ~X11Display();

  Display* get() const noexcept { return display_; }
  explicit operator bool() const noexcept { return display_ != nullptr; }

  // True once Xlib has reported the connection broken (the server went away). Every request
  // after that fails at once; close this one and open a new one.
  bool lost() const noexcept { return lost_ && lost_->load(); }

 private:
  void close() noexcept;

  Display* display_ = nullptr;
  // Set by Xlib's exit handler for this connection; on the heap so that the address Xlib holds
  // stays put when the owner moves.
  std::unique_ptr<std::atomic<bool>> lost_;
};

// Collects protocol errors of the requests that this thread makes on one display while the
// trap lives, instead of ignoring them. Traps nest. An error is collected when Xlib reads it:
// during a call that waits for a reply, or during syncFailed(); errors read after the trap is
// gone are ignored.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* display) noexcept;
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits until the server has answered every request made so far (XSync) and tells whether
  // any of the requests made since the trap was set failed.
  bool syncFailed() noexcept;
  // Whether an error has arrived so far, without waiting.
  bool failed() const noexcept { return errorCode_ != 0; }
  int errorCode() const noexcept { return errorCode_; }

 private:
  friend int onX11Error(Display*, XErrorEvent*);
  Display* display_;
  X11ErrorTrap* outer_;
  int errorCode_ = 0;
};

}  // namespace qd
