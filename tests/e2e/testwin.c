// A window over the whole X screen that takes the keyboard focus and writes one line to stdout
// for each mouse button press and key press it receives:
//   button <button> <root x> <root y>
//   key <keysym name>
// It prints "ready" once it is mapped and focused. It paints a plain desktop-like picture so
// that frames of the screen show something. Build: cc -O2 -o testwin testwin.c -lX11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

static unsigned long rgb(Display* d, const char* name) {
  XColor c;
  Colormap map = DefaultColormap(d, DefaultScreen(d));
  if (!XParseColor(d, map, name, &c) || !XAllocColor(d, map, &c)) return BlackPixel(d, DefaultScreen(d));
  return c.pixel;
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

int main(void) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "testwin: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
  XSetWindowAttributes attrs;
  attrs.override_redirect = True;
  attrs.event_mask = ButtonPressMask | KeyPressMask | ExposureMask | StructureNotifyMask;
  Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, (unsigned)width, (unsigned)height, 0,
                           CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &attrs);
  GC gc = XCreateGC(d, w, 0, NULL);
  XMapRaised(d, w);
  char last[128] = "Waiting for support...";
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) {
      XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
      XSync(d, False);
      printf("ready\n");
    } else if (e.type == Expose && e.xexpose.count == 0) {
      paint(d, w, gc, width, height, last);
    } else if (e.type == ButtonPress) {
      printf("button %u %d %d\n", e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root);
      snprintf(last, sizeof last, "Click at %d, %d", e.xbutton.x_root, e.xbutton.y_root);
      paint(d, w, gc, width, height, last);
    } else if (e.type == KeyPress) {
      char text[8];
      KeySym sym = NoSymbol;
      XLookupString(&e.xkey, text, sizeof text, &sym, NULL);
      const char* name = sym == NoSymbol ? NULL : XKeysymToString(sym);
      printf("key %s\n", name ? name : "?");
      snprintf(last, sizeof last, "Key %s", name ? name : "?");
      paint(d, w, gc, width, height, last);
    }
    fflush(stdout);
  }
}
