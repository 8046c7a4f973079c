#include "screen/pointer_x11.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <cstddef>
#include <utility>

#include "platform/x11/x11_display.h"

namespace qd {

X11PointerTracker::X11PointerTracker(Display* display, EventHandler otherEvents) noexcept
    : display_(display), otherEvents_(std::move(otherEvents)) {
  int eventBase = 0;
  int errorBase = 0;
  if (!XFixesQueryExtension(display_, &eventBase, &errorBase)) return;
  int major = 0;
  int minor = 0;
  // Cursor notices and cursor images are in every version; the server must hear ours first.
  if (!XFixesQueryVersion(display_, &major, &minor) || major < 1) return;
  XFixesSelectCursorInput(display_, DefaultRootWindow(display_), XFixesDisplayCursorNotifyMask);
  cursorNotify_ = eventBase + XFixesCursorNotify;
  available_ = true;
  watchMotion();
}

void X11PointerTracker::watchMotion() noexcept {
  int opcode = 0, eventBase = 0, errorBase = 0;
  if (!XQueryExtension(display_, "XInputExtension", &opcode, &eventBase, &errorBase)) return;
  // Raw events reach the root window whatever grabs the pointer from 2.1 on.
  int major = 2, minor = 1;
  if (XIQueryVersion(display_, &major, &minor) != Success || major < 2 ||
      (major == 2 && minor < 1)) {
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllDevices, int(sizeof bits), bits};
  X11ErrorTrap trap(display_);
  XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
  if (trap.syncFailed()) return;
  inputOpcode_ = opcode;
  motionEvent_ = XI_RawMotion;
}

std::optional<PointerOverlay> X11PointerTracker::locate(const ScreenRect& screen) {
  if (!available_) return std::nullopt;
  drawnAt_.reset();
  const std::optional<Position> at = positionOn(screen);
  if (!at) return std::nullopt;
  if (stale_ && !readImage()) return std::nullopt;
  drawnAt_ = at;
  return PointerOverlay(image_, at->x - screen.x, at->y - screen.y);
}

bool X11PointerTracker::movedSinceLocate(const ScreenRect& screen) {
  if (!available_) return false;
  const std::optional<Position> at = positionOn(screen);
  if (!at || !drawnAt_) return at.has_value() != drawnAt_.has_value();
  return *at != *drawnAt_ || stale_;
}

std::optional<X11PointerTracker::Position> X11PointerTracker::positionOn(const ScreenRect& screen) {
  movedSinceAsked_ = false;  // motion read from here on may be after the answer
  Window root = 0;
  Window child = 0;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned int buttons = 0;
  // False when the pointer is on another X screen than the default one.
  const bool here = XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX,
                                  &rootY, &windowX, &windowY, &buttons);
  // The reply has brought in every notice that the server sent before it.
  readEvents();
  if (!here || rootX < screen.x || rootY < screen.y || rootX - screen.x >= screen.width ||
      rootY - screen.y >= screen.height) {
    return std::nullopt;
  }
  return Position{rootX, rootY};
}

void X11PointerTracker::readEvents() noexcept {
  XEvent event;
  for (int queued = XEventsQueued(display_, QueuedAlready); queued > 0; --queued) {
    XNextEvent(display_, &event);
    if (event.type == GenericEvent && motionEvent_ != 0 &&
        event.xgeneric.extension == inputOpcode_ && event.xgeneric.evtype == motionEvent_) {
      movedSinceAsked_ = true;  // where to does not matter: the next question finds out
      continue;
    }
    if (!available_ || event.type != cursorNotify_) {
      if (otherEvents_) otherEvents_(event);
      continue;
    }
    // Notices come in order: the last one names the cursor shown now.
    const auto& notice = reinterpret_cast<const XFixesCursorNotifyEvent&>(event);
    stale_ = !image_ || notice.cursor_serial != serial_;
  }
}

bool X11PointerTracker::readImage() {
  const std::unique_ptr<XFixesCursorImage, int (*)(void*)> cursor(XFixesGetCursorImage(display_),
                                                                  XFree);
  if (!cursor) return false;
  auto image = std::make_shared<PointerImage>();
  image->width = cursor->width;
  image->height = cursor->height;
  image->hotX = cursor->xhot;
  image->hotY = cursor->yhot;
  const std::size_t count = std::size_t(cursor->width) * cursor->height;
  image->argb.resize(count);
  // Xlib hands each 32-bit pixel in an unsigned long, sign-extended where that is 64 bits wide.
  for (std::size_t i = 0; i < count; ++i) image->argb[i] = std::uint32_t(cursor->pixels[i]);
  serial_ = cursor->cursor_serial;
  image_ = std::move(image);
  stale_ = false;
  return true;
}

}  // namespace qd
