#include "screen/capture.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/windows/dll_function.h"
#include "screen/pixel_convert.h"

namespace qd {
namespace {

// The BITMAPINFOHEADER that tells GetDIBits which pixel format to deliver.
struct bitmapInfoHeader {
  std::uint32_t Size = 40;
  std::int32_t Width = 0;
  std::int32_t Height = 0;  // negative: rows from top to bottom
  std::uint16_t Planes = 1;
  std::uint16_t BitCount = 32;
  std::uint32_t Compression = 0;  // BI_RGB
  std::uint32_t SizeImage = 0;
  std::int32_t XPelsPerMeter = 0;
  std::int32_t YPelsPerMeter = 0;
  std::uint32_t ClrUsed = 0;
  std::uint32_t ClrImportant = 0;
};
static_assert(sizeof(bitmapInfoHeader) == 40);
static_assert(offsetof(bitmapInfoHeader, Size) == 0 && offsetof(bitmapInfoHeader, Width) == 4 &&
              offsetof(bitmapInfoHeader, Height) == 8 && offsetof(bitmapInfoHeader, Planes) == 12 &&
              offsetof(bitmapInfoHeader, BitCount) == 14 &&
              offsetof(bitmapInfoHeader, Compression) == 16 &&
              offsetof(bitmapInfoHeader, SizeImage) == 20 &&
              offsetof(bitmapInfoHeader, XPelsPerMeter) == 24 &&
              offsetof(bitmapInfoHeader, YPelsPerMeter) == 28 &&
              offsetof(bitmapInfoHeader, ClrUsed) == 32 &&
              offsetof(bitmapInfoHeader, ClrImportant) == 36);
static_assert(sizeof(bitmapInfoHeader) == sizeof(BITMAPINFOHEADER));

constexpr DWORD kSrcCopy = 0xCC0020;  // SRCCOPY alone: no CAPTUREBLT; the pointer is drawn after

// The GDI functions of a capture, looked up by name on the first capture. Every one is found
// before any is called, so a release can never fail for want of its function.
struct Gdi {
  using GetDCFn = HDC(WINAPI*)(HWND);
  using ReleaseDCFn = int(WINAPI*)(HWND, HDC);
  using CreateCompatibleDCFn = HDC(WINAPI*)(HDC);
  using CreateCompatibleBitmapFn = HBITMAP(WINAPI*)(HDC, int, int);
  using SelectObjectFn = HGDIOBJ(WINAPI*)(HDC, HGDIOBJ);
  using BitBltFn = BOOL(WINAPI*)(HDC, int, int, int, int, HDC, int, int, DWORD);
  using GetDIBitsFn = int(WINAPI*)(HDC, HBITMAP, UINT, UINT, void*, void*, UINT);
  using DeleteObjectFn = BOOL(WINAPI*)(HGDIOBJ);
  using DeleteDCFn = BOOL(WINAPI*)(HDC);
  using GetCursorInfoFn = BOOL(WINAPI*)(CURSORINFO*);
  using GetIconInfoFn = BOOL(WINAPI*)(HICON, ICONINFO*);
  using DrawIconExFn = BOOL(WINAPI*)(HDC, int, int, HICON, int, int, UINT, HBRUSH, UINT);

  GetDCFn getDC = dllFunction<GetDCFn>(user32(), "GetDC");
  ReleaseDCFn releaseDC = dllFunction<ReleaseDCFn>(user32(), "ReleaseDC");
  CreateCompatibleDCFn createCompatibleDC =
      dllFunction<CreateCompatibleDCFn>(gdi32(), "CreateCompatibleDC");
  CreateCompatibleBitmapFn createCompatibleBitmap =
      dllFunction<CreateCompatibleBitmapFn>(gdi32(), "CreateCompatibleBitmap");
  SelectObjectFn selectObject = dllFunction<SelectObjectFn>(gdi32(), "SelectObject");
  BitBltFn bitBlt = dllFunction<BitBltFn>(gdi32(), "BitBlt");
  GetDIBitsFn getDIBits = dllFunction<GetDIBitsFn>(gdi32(), "GetDIBits");
  DeleteObjectFn deleteObject = dllFunction<DeleteObjectFn>(gdi32(), "DeleteObject");
  DeleteDCFn deleteDC = dllFunction<DeleteDCFn>(gdi32(), "DeleteDC");
  GetCursorInfoFn getCursorInfo = dllFunction<GetCursorInfoFn>(user32(), "GetCursorInfo");
  GetIconInfoFn getIconInfo = dllFunction<GetIconInfoFn>(user32(), "GetIconInfo");
  DrawIconExFn drawIconEx = dllFunction<DrawIconExFn>(user32(), "DrawIconEx");

  static const Gdi& functions() {
    static const Gdi gdi;  // a failed lookup throws, and the next capture looks again
    return gdi;
  }
};

// The owners below each release one thing that the capture took. Each is made right after the
// call that took its resource returned, whatever the handle, so the releases run in the
// reverse order of the taking on every way out, and only those that were armed.

// Release 4: the screen's device context.
class ScreenDc {
 public:
  explicit ScreenDc(const Gdi& gdi) : gdi_(gdi), dc_(gdi.getDC(nullptr)) {}
  ~ScreenDc() { gdi_.releaseDC(nullptr, dc_); }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const noexcept { return dc_; }

 private:
  const Gdi& gdi_;
  HDC dc_;
};

// Release 3: the memory device context.
class MemoryDc {
 public:
  MemoryDc(const Gdi& gdi, HDC screen) : gdi_(gdi), dc_(gdi.createCompatibleDC(screen)) {}
  ~MemoryDc() { gdi_.deleteDC(dc_); }
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  HDC get() const noexcept { return dc_; }

 private:
  const Gdi& gdi_;
  HDC dc_;
};

// Release 2: the bitmap.
class Bitmap {
 public:
  Bitmap(const Gdi& gdi, HDC screen, int width, int height)
      : gdi_(gdi), bitmap_(gdi.createCompatibleBitmap(screen, width, height)) {}
  ~Bitmap() { gdi_.deleteObject(bitmap_); }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  HBITMAP get() const noexcept { return bitmap_; }

 private:
  const Gdi& gdi_;
  HBITMAP bitmap_;
};

// Release 1: the bitmap selected into the memory context, put back out.
class Selection {
 public:
  Selection(const Gdi& gdi, HDC dc, HGDIOBJ object)
      : gdi_(gdi), dc_(dc), old_(gdi.selectObject(dc, object)) {}
  ~Selection() { gdi_.selectObject(dc_, old_); }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

 private:
  const Gdi& gdi_;
  HDC dc_;
  HGDIOBJ old_;
};

// Draws the pointer as the system shows it now into `dc`, which holds a width × height picture
// of the primary screen, whose top-left corner is (0, 0) of the virtual screen by Windows' own
// definition: the pointer's image goes to its position less its hotspot, as DrawIconEx draws it
// (masks and colour, so an inverting I-beam inverts the captured pixels). Nothing when the
// pointer is hidden or lies on another monitor.
void drawPointer(const Gdi& gdi, HDC dc, int width, int height) {
  CURSORINFO cursor{};
  cursor.cbSize = sizeof cursor;
  if (!gdi.getCursorInfo(&cursor) || (cursor.flags & CURSOR_SHOWING) == 0 ||
      cursor.hCursor == nullptr) {
    return;
  }
  const POINT at = cursor.ptScreenPos;
  if (at.x < 0 || at.y < 0 || at.x >= width || at.y >= height) return;
  ICONINFO icon{};
  if (!gdi.getIconInfo(cursor.hCursor, &icon)) return;
  gdi.drawIconEx(dc, at.x - int(icon.xHotspot), at.y - int(icon.yHotspot), cursor.hCursor, 0, 0, 0,
                 nullptr, DI_NORMAL);
  // GetIconInfo made copies of the cursor's bitmaps for the caller; a colour cursor has both.
  if (icon.hbmMask != nullptr) gdi.deleteObject(icon.hbmMask);
  if (icon.hbmColor != nullptr) gdi.deleteObject(icon.hbmColor);
}

// The primary screen through GDI. Nothing but the picture survives a capture.
class GdiScreenSource final : public ScreenSource {
 public:
  explicit GdiScreenSource(PointerInFrames pointer)
      : pointerShown_(pointer == PointerInFrames::shown) {}

  Result<ScreenShot> captureScreen(int maxWidth) override {
    const int width = systemMetric(SM_CXSCREEN);
    const int height = systemMetric(SM_CYSCREEN);
    if (width < 1 || height < 1) return Error{std::string(kScreenCaptureFailed)};
    const Gdi& gdi = Gdi::functions();

    ScreenDc screen(gdi);
    MemoryDc memory(gdi, screen.get());
    Bitmap bitmap(gdi, screen.get(), width, height);
    Selection selection(gdi, memory.get(), bitmap.get());
    gdi.bitBlt(memory.get(), 0, 0, width, height, screen.get(), 0, 0, kSrcCopy);
    if (pointerShown_) drawPointer(gdi, memory.get(), width, height);

    bitmapInfoHeader header;
    header.Width = width;
    header.Height = -height;
    // The picture's own bytes take the pixels (blue, green, red, filler) and are converted in
    // place. All zero first: a copy that copies nothing leaves a black picture.
    Picture picture = Picture::blank(width, height);
    gdi.getDIBits(memory.get(), bitmap.get(), 0, UINT(height), picture.data(), &header,
                  DIB_RGB_COLORS);
    bgrxToRgba(picture.data(), picture.data(), std::size_t(width) * std::size_t(height));
    return ScreenShot::scaled(share(std::move(picture)), maxWidth);
  }

 private:
  const bool pointerShown_;
};

}  // namespace

std::unique_ptr<ScreenSource> makeSystemScreenSource(PointerInFrames pointer, ScreenReading) {
  return std::make_unique<GdiScreenSource>(pointer);
}

}  // namespace qd
