#include "platform/x11/x11_display.h"

#include <mutex>
#include <utility>

namespace qd {

int onX11Error(Display* display, XErrorEvent* event);

namespace {

// The innermost trap of this thread. Xlib hands an error to the handler on the thread whose
// call read it, which is the thread that made the request, because a connection is used by one
// thread at a time.
thread_local X11ErrorTrap* innermostTrap = nullptr;

int onX11IOError(Display*) {
  // Return to Xlib, which then calls the connection's exit handler: ours flags the connection,
  // that of a display opened elsewhere keeps Xlib's behaviour.
  return 0;
}

void onConnectionLost(Display*, void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onX11Error);
    XSetIOErrorHandler(onX11IOError);
  });
}

}  // namespace

int onX11Error(Display* display, XErrorEvent* event) {
  for (X11ErrorTrap* trap = innermostTrap; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ == display) {
      if (trap->errorCode_ == 0) trap->errorCode_ = event->error_code;
      break;
    }
  }
  return 0;
}

X11Display X11Display::open() {
  installHandlers();
  X11Display owner;
  owner.display_ = XOpenDisplay(nullptr);
  if (owner.display_ != nullptr) {
    owner.lost_ = std::make_unique<std::atomic<bool>>(false);
    XSetIOErrorExitHandler(owner.display_, onConnectionLost, owner.lost_.get());
  }
  return owner;
}

X11Display::X11Display(X11Display&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), lost_(std::move(other.lost_)) {}

X11Display& X11Display::operator=(X11Display&& other) noexcept {
  if (this != &other) {
    close();
    display_ = std::exchange(other.display_, nullptr);
    lost_ = std::move(other.lost_);
  }
  return *this;
}

X11Display::~X11Display() {
  close();
}

void X11Display::close() noexcept {
  if (display_ != nullptr) XCloseDisplay(display_);
  display_ = nullptr;
  lost_.reset();
}

X11ErrorTrap::X11ErrorTrap(Display* display) noexcept : display_(display), outer_(innermostTrap) {
  innermostTrap = this;
}

X11ErrorTrap::~X11ErrorTrap() {
  innermostTrap = outer_;
}

bool X11ErrorTrap::syncFailed() noexcept {
  XSync(display_, False);
  return failed();
}

}  // namespace qd
