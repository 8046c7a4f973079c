#include "testing/primary_monitor.h"

#include <X11/extensions/Xrandr.h>

namespace qd::testing {

void markPrimaryMonitor(Display* display, int x, int y, int w, int h) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
  monitor->name = XInternAtom(display, "QD-PRIMARY", False);
  monitor->x = x;
  monitor->y = y;
  monitor->width = w;
  monitor->height = h;
  monitor->mwidth = w / 4;
  monitor->mheight = h / 4;
  monitor->primary = True;
  XRRSetMonitor(display, DefaultRootWindow(display), monitor);
  XSync(display, False);
  XRRFreeMonitors(monitor);
}

void clearPrimaryMonitor(Display* display) {
  XRRDeleteMonitor(display, DefaultRootWindow(display), XInternAtom(display, "QD-PRIMARY", False));
  XSync(display, False);
}

}  // namespace qd::testing
