#include "platform/x11/x11_screen.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace qd {
namespace {

class MonitorList {
 public:
  MonitorList(Display* display, Window root)
      : list_(XRRGetMonitors(display, root, True, &count_)) {}
  ~MonitorList() {
    if (list_ != nullptr) XRRFreeMonitors(list_);
  }
  MonitorList(const MonitorList&) = delete;
  MonitorList& operator=(const MonitorList&) = delete;
  int size() const noexcept { return list_ == nullptr ? 0 : count_; }
  const XRRMonitorInfo& operator[](int i) const noexcept { return list_[i]; }

 private:
  int count_ = 0;
  XRRMonitorInfo* list_;
};

bool hasMonitors(Display* display) {
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

}  // namespace

ScreenRect primaryScreenRect(Display* display) {
  // The root's size from the server, not Xlib's copy from connection time, which stays as it
  // was after a resolution change unless the connection's events are read.
  const Window rootWindow = DefaultRootWindow(display);
  Window unusedRoot;
  int unusedX, unusedY;
  unsigned width = 0, height = 0, unusedBorder, unusedDepth;
  if (!XGetGeometry(display, rootWindow, &unusedRoot, &unusedX, &unusedY, &width, &height,
                    &unusedBorder, &unusedDepth)) {
    return {};
  }
  const ScreenRect root{0, 0, int(width), int(height)};
  if (!hasMonitors(display)) return root;
  MonitorList monitors(display, rootWindow);
  for (int i = 0; i < monitors.size(); ++i) {
    const XRRMonitorInfo& m = monitors[i];
    if (!m.primary) continue;
    int left = std::max(m.x, root.x), top = std::max(m.y, root.y);
    int right = std::min(m.x + m.width, root.width), bottom = std::min(m.y + m.height, root.height);
    if (right <= left || bottom <= top) return root;
    return {left, top, right - left, bottom - top};
  }
  return root;
}

}  // namespace qd
