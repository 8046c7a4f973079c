// A window over the whole X screen that takes the keyboard focus and writes one line to stdout
// for each input event it receives, ending with the time it was read (microseconds since
// 1970-01-01 00:00 UTC, this machine's clock):
//   button <button> <root x> <root y> <state> <time>      a button pressed
//   release <button> <root x> <root y> <state> <time>     a button released
//   motion <root x> <root y> <state> <time>               the pointer moved
//   key <keysym name> <state> <time>                       a key pressed
//   keyup <keysym name> <state> <time>                     a key released
// <state> is the X modifier and button mask held at the event (Shift 1, Control 4, Mod1/Alt 8,
// Mod4/Super 64, Button1 256, Button3 1024). It prints "ready" once it is mapped and focused.
// It paints a plain desktop-like picture so that frames of the screen show something.
//
// With the argument "stamp" it also paints, every 2 ms, the time of painting into a strip at
// the top left: 32 blocks of 16 × 16 pixels, black for 1 and white for 0, the most significant
// bit first, of the milliseconds since 1970 modulo 2^32. A frame of the screen then carries the
// moment it was captured, within a few milliseconds.
// Build: cc -O2 -o testwin testwin.c -lX11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

enum { kStampBits = 32, kStampBlock = 16 };

static unsigned long rgb(Display* d, const char* name) {
  XColor c;
  Colormap map = DefaultColormap(d, DefaultScreen(d));
  if (!XParseColor(d, map, name, &c) || !XAllocColor(d, map, &c)) return BlackPixel(d, DefaultScreen(d));
  return c.pixel;
}

static long long nowMicros(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

static void paint(Display* d, Window w, GC gc, int width, int height, const char* last) {
  XSetForeground(d, gc, rgb(d, "#2E5C8A"));
  XFillRectangle(d, w, gc, 0, 0, width, height);
  XSetForeground(d, gc, rgb(d, "#F4F8FC"));
  XFillRectangle(d, w, gc, width / 8, height / 8, width * 3 / 4, height * 5 / 8);
  XSetForeground(d, gc, rgb(d, "#22B5C8"));
  XFillRectangle(d, w, gc, width / 8, height / 8, width * 3 / 4, 28);
  XSetForeground(d, gc, rgb(d, "#0B1F45"));
  XFillRectangle(d, w, gc, 0, height - 36, width, 36);
  const char* title = "Customer desktop - test window";
  XSetForeground(d, gc, rgb(d, "#FFFFFF"));
  XDrawString(d, w, gc, width / 8 + 10, height / 8 + 18, title, (int)strlen(title));
  XSetForeground(d, gc, rgb(d, "#0B1F45"));
  XDrawString(d, w, gc, width / 8 + 16, height / 8 + 60, last, (int)strlen(last));
}

static void paintStamp(Display* d, Window w, GC gc, unsigned long black, unsigned long white) {
  unsigned stamp = (unsigned)((nowMicros() / 1000) & 0xffffffffu);
  for (int bit = 0; bit < kStampBits; ++bit) {
    int one = (stamp >> (kStampBits - 1 - bit)) & 1;
    XSetForeground(d, gc, one ? black : white);
    XFillRectangle(d, w, gc, bit * kStampBlock, 0, kStampBlock, kStampBlock);
  }
  XFlush(d);
}

static const char* keyName(XKeyEvent* key) {
  char text[8];
  KeySym sym = NoSymbol;
  XLookupString(key, text, sizeof text, &sym, NULL);
  const char* name = sym == NoSymbol ? NULL : XKeysymToString(sym);
  return name ? name : "?";
}

int main(int argc, char** argv) {
  int stamp = argc > 1 && strcmp(argv[1], "stamp") == 0;
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "testwin: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
  XSetWindowAttributes attrs;
  attrs.override_redirect = True;
  attrs.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                     KeyReleaseMask | ExposureMask | StructureNotifyMask;
  Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, (unsigned)width, (unsigned)height, 0,
                           CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &attrs);
  GC gc = XCreateGC(d, w, 0, NULL);
  unsigned long black = BlackPixel(d, screen), white = WhitePixel(d, screen);
  XMapRaised(d, w);
  char last[128] = "Waiting for support...";
  struct pollfd fd = {ConnectionNumber(d), POLLIN, 0};
  for (;;) {
    if (stamp && XPending(d) == 0) {
      // Nothing to read: paint the time and wait up to 2 ms for an event.
      paintStamp(d, w, gc, black, white);
      poll(&fd, 1, 2);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    long long t = nowMicros();
    if (e.type == MapNotify) {
      XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
      XSync(d, False);
      printf("ready\n");
    } else if (e.type == Expose && e.xexpose.count == 0) {
      paint(d, w, gc, width, height, last);
    } else if (e.type == ButtonPress || e.type == ButtonRelease) {
      XButtonEvent* b = &e.xbutton;
      printf("%s %u %d %d %u %lld\n", e.type == ButtonPress ? "button" : "release", b->button,
             b->x_root, b->y_root, b->state, t);
      if (e.type == ButtonPress) {
        snprintf(last, sizeof last, "Click at %d, %d", b->x_root, b->y_root);
        paint(d, w, gc, width, height, last);
      }
    } else if (e.type == MotionNotify) {
      printf("motion %d %d %u %lld\n", e.xmotion.x_root, e.xmotion.y_root, e.xmotion.state, t);
    } else if (e.type == KeyPress || e.type == KeyRelease) {
      const char* name = keyName(&e.xkey);
      printf("%s %s %u %lld\n", e.type == KeyPress ? "key" : "keyup", name, e.xkey.state, t);
      if (e.type == KeyPress) {
        snprintf(last, sizeof last, "Key %s", name);
        paint(d, w, gc, width, height, last);
      }
    }
    fflush(stdout);
  }
}
