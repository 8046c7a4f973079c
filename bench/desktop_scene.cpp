/*
 * Paints a fixed, busy desktop picture onto any X drawable, back to front, so that later windows
 * cover parts of earlier ones. Flat areas and text go through small lambdas that share one
 * graphics context, while wallpaper, thumbnails and photo are computed pixel by pixel in memory
 * and sent as images. One generator with a constant seed feeds colours, words and grain, so the
 * order of the drawing steps is part of the result: an added or removed draw changes everything
 * random after it.
 */
#include "desktop_scene.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace qd::bench {
namespace {

constexpr int kWidth = kDesktopWidth;
constexpr int kHeight = kDesktopHeight;

}  // namespace

// Each channel keeps only its low 8 bits, so 256 wraps to 0 rather than saturating. For example,
// rgb(45, 85, 160) gives 0x2D55A0.
unsigned long rgb(int r, int g, int b) {
  return (unsigned long)(r & 255) << 16 | (unsigned long)(g & 255) << 8 | (unsigned long)(b & 255);
}

// Wraps the vector's memory in an XImage without copying it. The caller must supply at least w * h
// * 4 bytes, since no size is checked here, and a target of the default screen's depth, which the
// image takes.
void putPixels(Display* d, Drawable target, GC gc, std::vector<char>& pixels, int x, int y, int w,
               int h) {
  const int screen = DefaultScreen(d);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)),
                               ZPixmap, 0, pixels.data(), unsigned(w), unsigned(h), 32, 0);
  XPutImage(d, target, gc, image, 0, 0, x, y, unsigned(w), unsigned(h));
  image->data = nullptr;  // the vector's memory, not Xlib's
  // XDestroyImage also frees the data pointer it finds, so the pointer has to be cleared first or
  // the vector's buffer would be freed twice.
  XDestroyImage(image);
}

void drawDesktop(Display* d, Drawable target) {
  GC gc = XCreateGC(d, target, 0, nullptr);
  std::mt19937 random(7);
  const auto fill = [&](int x, int y, int w, int h, unsigned long colour) {
    XSetForeground(d, gc, colour);
    XFillRectangle(d, target, gc, x, y, unsigned(w), unsigned(h));
  };
  const auto text = [&](int x, int y, const std::string& s, unsigned long colour) {
    XSetForeground(d, gc, colour);
    // The y given to XDrawString is the baseline, and only the glyphs are painted, so the
    // background has to be filled beforehand.
    XDrawString(d, target, gc, x, y, s.data(), int(s.size()));
  };
  const char* words[] = {"remote", "support", "session",  "the",   "screen",   "frame",
                         "code",   "relay",   "of",       "and",   "customer", "technician",
                         "file",   "window",  "settings", "open",  "to",       "a",
                         "JPEG",   "picture", "click",    "report"};
  // Appends whole words until the length is reached, then cuts, so the result has exactly maxChars
  // characters and may end inside a word. How many random numbers it uses depends on the words
  // picked.
  const auto sentence = [&](int maxChars) {
    std::string s;
    while (int(s.size()) < maxChars) {
      s += words[random() % (sizeof words / sizeof *words)];
      s += ' ';
    }
    return s.substr(0, std::size_t(maxChars));
  };

  // Wallpaper: a photo-like landscape of soft colour fields with a little grain.
  {
    std::vector<char> pixels(std::size_t(kWidth) * kHeight * 4);
    std::uniform_int_distribution<int> grain(-6, 6);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // The wave stays within ±45. Near y = 212 it can take red to about 30 + 10 - 45 = -5
        // before the grain, which is why the channels are clamped before they are narrowed to a
        // byte.
        double wave = std::sin(x / 90.0 + std::sin(y / 70.0) * 2) * 30 + std::sin(y / 45.0) * 15;
        double t = double(y) / kHeight;
        int r = int(30 + 50 * t + wave), g = int(70 + 40 * t + wave / 2),
            b = int(140 + 60 * t - wave);
        unsigned char* p =
            reinterpret_cast<unsigned char*>(&pixels[(std::size_t(y) * kWidth + x) * 4]);
        p[0] = static_cast<unsigned char>(std::clamp(b + grain(random), 0, 255));
        p[1] = static_cast<unsigned char>(std::clamp(g + grain(random), 0, 255));
        p[2] = static_cast<unsigned char>(std::clamp(r + grain(random), 0, 255));
        p[3] = 0;
      }
    }
    putPixels(d, target, gc, pixels, 0, 0, kWidth, kHeight);
  }
  // Desktop icons with their names.
  for (int i = 0; i < 7; ++i) {
    fill(30, 30 + i * 100, 48, 48, rgb(int(random() % 200 + 40), int(random() % 200 + 40), 80));
    fill(38, 38 + i * 100, 32, 8, rgb(250, 250, 250));
    text(20, 96 + i * 100, sentence(10), rgb(255, 255, 255));
  }
  // The title bar takes 30 pixels and the tool bar 28, so content starts at y + 58; callers work
  // out their own coordinates from that. Each call also uses eight random numbers for the tool bar
  // colours.
  const auto window = [&](int x, int y, int w, int h, const std::string& title) {
    fill(x + 6, y + 6, w, h, rgb(20, 20, 30));  // shadow
    fill(x, y, w, h, rgb(250, 250, 250));
    fill(x, y, w, 30, rgb(45, 85, 160));
    text(x + 10, y + 20, title, rgb(255, 255, 255));
    for (int b = 0; b < 3; ++b) fill(x + w - 26 - b * 24, y + 7, 16, 16, rgb(220, 220, 230));
    fill(x, y + 30, w, 28, rgb(235, 235, 240));  // tool bar
    for (int b = 0; b < 8; ++b) {
      fill(x + 8 + b * 30, y + 34, 22, 20, rgb(int(random() % 120 + 100), 140, 200));
    }
  };
  // A web browser: a page of headings, paragraphs and picture thumbnails.
  window(1160, 30, 740, 600, "News - Browser");
  fill(1160, 88, 740, 26, rgb(245, 245, 245));
  text(1170, 105, "https://example.org/news/today", rgb(60, 60, 60));
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      const int tx = 1175 + col * 240, ty = 125 + row * 165, tw = 220, th = 110;
      std::vector<char> pixels(std::size_t(tw) * th * 4);
      // One random number per thumbnail sets the phase, the wavelengths and, through its
      // second-lowest bit, the sign of the blue wave.
      const int seed = int(random() % 1000);
      for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
          double v =
              std::sin((x + seed) / (8.0 + seed % 7)) * std::cos((y - seed) / (6.0 + seed % 5));
          auto* p = reinterpret_cast<unsigned char*>(&pixels[(std::size_t(y) * tw + x) * 4]);
          p[0] = static_cast<unsigned char>(120 + 100 * v * ((seed >> 1) % 2 ? 1 : -1));
          p[1] = static_cast<unsigned char>(110 + 60 * v + y / 2);
          p[2] = static_cast<unsigned char>(140 - 90 * v + x / 4);
          p[3] = 0;
        }
      }
      putPixels(d, target, gc, pixels, tx, ty, tw, th);
      text(tx, ty + th + 16, sentence(34), rgb(20, 20, 120));
      text(tx, ty + th + 30, sentence(34), rgb(80, 80, 80));
    }
  }
  // A text editor full of lines.
  window(260, 60, 900, 640, "notes.txt - Editor");
  for (int line = 0; line < 36; ++line) {
    // Lines are 71 to 120 characters long. The last baseline is 138 + 35 * 15 = 663, above the
    // window's bottom edge at 700.
    text(270, 80 + 30 + 28 + line * 15, sentence(120 - int(random() % 50)), rgb(20, 20, 20));
  }
  // A file list with stripes and columns.
  window(900, 300, 820, 560, "Downloads - Files");
  for (int row = 0; row < 30; ++row) {
    int y = 300 + 60 + row * 16;
    if (row % 2) fill(902, y, 816, 16, rgb(242, 245, 250));
    fill(908, y + 3, 10, 10, rgb(230, 180, 60));
    text(925, y + 12, sentence(34), rgb(30, 30, 30));
    char detail[64];
    std::snprintf(detail, sizeof detail, "%u KB", unsigned(random() % 90000));
    text(1250, y + 12, detail, rgb(90, 90, 90));
    // The remainders keep the fields well formed: days run from 10 to 29, and the last minute
    // digit stays a single digit.
    std::snprintf(detail, sizeof detail, "2026-12-%02d 14:0%d", 10 + row % 20, row % 10);
    text(1380, y + 12, detail, rgb(90, 90, 90));
  }
  // A photo: smooth shapes with some grain, drawn as an image.
  window(120, 520, 700, 440, "holiday.jpg - Photos");
  {
    const int pw = 680, ph = 370;
    std::vector<char> pixels(std::size_t(pw) * ph * 4);
    std::uniform_int_distribution<int> grain(-10, 10);
    for (int y = 0; y < ph; ++y) {
      for (int x = 0; x < pw; ++x) {
        int sky = y < ph / 2;
        // The ridge lies at 185 ± 60, so it never rises above row 125. The sun, centred on row 80
        // with radius 45, therefore stays clear of the hills.
        double hill = ph / 2 + 40 * std::sin(x / 70.0) + 20 * std::sin(x / 23.0);
        int r, g, b;
        if (y < hill) {
          r = 110 + y / 3, g = 160 + y / 4, b = 230;
          double sun = std::hypot(x - 520.0, y - 80.0);
          if (sun < 45) r = 255, g = 230, b = 120;
        } else {
          r = 50 + (x % 37), g = 120 + ((x * y) % 41), b = 40;
        }
        (void)sky;
        unsigned char* p = reinterpret_cast<unsigned char*>(&pixels[(std::size_t(y) * pw + x) * 4]);
        p[0] = static_cast<unsigned char>(std::clamp(b + grain(random), 0, 255));
        p[1] = static_cast<unsigned char>(std::clamp(g + grain(random), 0, 255));
        p[2] = static_cast<unsigned char>(std::clamp(r + grain(random), 0, 255));
        p[3] = 0;
      }
    }
    putPixels(d, target, gc, pixels, 130, 580, pw, ph);
  }
  // A terminal with a build log: light text on a dark background.
  window(1010, 640, 880, 380, "Terminal");
  // Covers the tool bar that the window lambda has just drawn, as the dark area starts right below
  // the 30-pixel title bar.
  fill(1010, 670, 880, 350, rgb(25, 28, 34));
  for (int line = 0; line < 22; ++line) {
    unsigned long colour = line % 5 == 0 ? rgb(120, 220, 120) : rgb(210, 210, 210);
    text(1016, 686 + line * 15, "$ " + sentence(130 - int(random() % 40)), colour);
  }
  // Task bar with buttons, tray icons and a clock.
  fill(0, kHeight - 44, kWidth, 44, rgb(28, 30, 38));
  for (int i = 0; i < 9; ++i) {
    fill(60 + i * 170, kHeight - 38, 160, 32, rgb(48, 52, 66));
    fill(66 + i * 170, kHeight - 32, 20, 20,
         rgb(int(random() % 200 + 50), int(random() % 200 + 50), 200));
    text(92 + i * 170, kHeight - 17, sentence(10), rgb(230, 230, 230));
  }
  // A constant time, as a real clock would make the picture differ between runs.
  text(kWidth - 80, kHeight - 17, "14:07", rgb(255, 255, 255));
  XFreeGC(d, gc);
  // Waits until the server has carried out all the requests, so the picture is complete when the
  // caller uses the target.
  XSync(d, False);
}

}  // namespace qd::bench
