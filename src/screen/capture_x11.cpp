#include "screen/capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_screen.h"
#include "screen/pixel_convert.h"
#include "screen/pointer_x11.h"
#include "screen/row_set.h"
#include "screen/shrink.h"

namespace qd {
namespace {

Error captureFailed() {
  return Error{std::string(kScreenCaptureFailed)};
}

// The position of one 8-bit channel mask in a pixel word, or -1 for any other mask.
int channelShift(unsigned long mask) {
  for (int shift = 0; shift <= 24; shift += 8) {
    if (mask == 0xffUL << shift) return shift;
  }
  return -1;
}

// The layout of an image of a TrueColor visual of depth 24 or 32 with 32-bit pixels and
// byte-aligned 8-bit channels; nothing for any other image.
std::optional<PixelLayout> layoutOf(const XImage& image) {
  if (image.bits_per_pixel != 32 || (image.depth != 24 && image.depth != 32)) return {};
  PixelLayout layout;
  layout.redShift = channelShift(image.red_mask);
  layout.greenShift = channelShift(image.green_mask);
  layout.blueShift = channelShift(image.blue_mask);
  layout.mostSignificantFirst = image.byte_order == MSBFirst;
  if (layout.redShift < 0 || layout.greenShift < 0 || layout.blueShift < 0) return {};
  return layout;
}

bool supportedVisual(Display* display) {
  const int screen = DefaultScreen(display);
  const Visual* visual = DefaultVisual(display, screen);
  const int depth = DefaultDepth(display, screen);
  return visual->c_class == TrueColor && (depth == 24 || depth == 32);
}

// An XImage, destroyed with its pixel memory unless that memory is borrowed (shared memory).
class ImageOwner {
 public:
  explicit ImageOwner(XImage* image = nullptr) noexcept : image_(image) {}
  ~ImageOwner() {
    if (image_ == nullptr) return;
    if (borrowed_) image_->data = nullptr;  // never let anything free memory it does not own
    XDestroyImage(image_);
  }
  ImageOwner(const ImageOwner&) = delete;
  ImageOwner& operator=(const ImageOwner&) = delete;

  XImage* get() const noexcept { return image_; }
  void borrow(char* data) noexcept {
    image_->data = data;
    borrowed_ = true;
  }

 private:
  XImage* image_;
  bool borrowed_ = false;
};

// A System V shared-memory segment mapped into this process, unmapped on release. The segment
// itself is marked for removal as soon as the X server has it too, so it disappears when the
// last of the two lets go, even if this process ends abruptly. Shared between the grabber that
// fills it and the picture that it is lent to, so that a picture may outlive its capture.
class ShmBuffer {
 public:
  explicit ShmBuffer(std::size_t size) noexcept {
    id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id_ < 0) return;
    void* addr = shmat(id_, nullptr, 0);
    if (addr != reinterpret_cast<void*>(-1)) address_ = static_cast<char*>(addr);
  }
  ~ShmBuffer() {
    if (address_ != nullptr) shmdt(address_);
    markForRemoval();
  }
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;

  int id() const noexcept { return id_; }
  char* address() const noexcept { return address_; }
  void markForRemoval() noexcept {
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
    id_ = -1;
  }

 private:
  int id_ = -1;
  char* address_ = nullptr;
};

// The X server's attachment of a segment, detached on release.
class ShmAttachment {
 public:
  ShmAttachment() = default;
  ~ShmAttachment() {
    if (display_ != nullptr) XShmDetach(display_, info_);
  }
  ShmAttachment(const ShmAttachment&) = delete;
  ShmAttachment& operator=(const ShmAttachment&) = delete;

  // Asks the server to attach the segment that `info` names; false when it refuses (a server
  // on another host, or one that may not reach this process's memory).
  bool attach(Display* display, XShmSegmentInfo* info) noexcept {
    X11ErrorTrap trap(display);
    if (!XShmAttach(display, info) || trap.syncFailed()) return false;
    display_ = display;
    info_ = info;
    return true;
  }

 private:
  Display* display_ = nullptr;
  XShmSegmentInfo* info_ = nullptr;
};

// One screen-sized image in memory shared with the X server, kept from tick to tick: the
// server copies the screen straight into it. The members are released in the reverse order of
// their making: the server's attachment, this grabber's hold on the buffer, the image record,
// and last the segment record that the image points to.
class ShmGrabber {
 public:
  // Nothing when the server offers no MIT-SHM or cannot attach a segment of ours.
  static std::unique_ptr<ShmGrabber> make(Display* display, int width, int height) {
    if (!XShmQueryExtension(display)) return nullptr;
    const int screen = DefaultScreen(display);
    std::unique_ptr<ShmGrabber> grabber(new ShmGrabber);
    // The image keeps a pointer to the segment record, which XShmGetImage reads.
    grabber->image_.emplace(XShmCreateImage(
        display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)), ZPixmap,
        nullptr, &grabber->info_, unsigned(width), unsigned(height)));
    XImage* image = grabber->image_->get();
    if (image == nullptr) return nullptr;
    grabber->buffer_ =
        std::make_shared<ShmBuffer>(std::size_t(image->bytes_per_line) * std::size_t(height));
    if (grabber->buffer_->address() == nullptr) return nullptr;
    grabber->image_->borrow(grabber->buffer_->address());
    grabber->info_.shmid = grabber->buffer_->id();
    grabber->info_.shmaddr = grabber->buffer_->address();
    grabber->info_.readOnly = False;
    if (!grabber->attachment_.attach(display, &grabber->info_)) return nullptr;
    grabber->buffer_->markForRemoval();
    return grabber;
  }

  XImage* image() const noexcept { return image_->get(); }
  const std::shared_ptr<ShmBuffer>& buffer() const noexcept { return buffer_; }
  bool fits(int width, int height) const noexcept {
    return image()->width == width && image()->height == height;
  }
  // Copies the rectangle at (x, y) of the image's size from the root window into the image.
  bool grab(Display* display, int x, int y) noexcept {
    return grabRows(display, x, y, 0, image()->height);
  }
  // Copies rows top..bottom - 1 of that rectangle into the same rows of the image, leaving its
  // other rows as they are: the server writes at the offset of the image's data in the segment.
  bool grabRows(Display* display, int x, int y, int top, int bottom) noexcept {
    XImage band = *image();
    band.height = bottom - top;
    band.data += std::ptrdiff_t(band.bytes_per_line) * top;
    X11ErrorTrap trap(display);
    return XShmGetImage(display, DefaultRootWindow(display), &band, x, y + top, AllPlanes) &&
           !trap.failed();
  }

 private:
  ShmGrabber() = default;

  XShmSegmentInfo info_{};
  std::optional<ImageOwner> image_;
  std::shared_ptr<ShmBuffer> buffer_;
  ShmAttachment attachment_;
};

// The shared buffers that pictures hold. A buffer is filled by the server only while no
// picture holds it; a picture gives its buffer back when it goes, on whatever thread.
class Lending {
 public:
  // Marks `buffer` as lent; false when it is lent already.
  bool lend(const ShmBuffer* buffer) {
    std::lock_guard lock(mu_);
    if (std::find(lent_.begin(), lent_.end(), buffer) != lent_.end()) return false;
    lent_.push_back(buffer);
    return true;
  }
  void giveBack(const ShmBuffer* buffer) noexcept {
    std::lock_guard lock(mu_);
    lent_.erase(std::remove(lent_.begin(), lent_.end(), buffer), lent_.end());
  }

 private:
  std::mutex mu_;
  std::vector<const ShmBuffer*> lent_;  // guarded by mu_
};

// A capture's picture and, when it was scaled down, the same picture as the source may write
// it (to patch it at the next capture; see X11ScreenSource::patch).
struct Converted {
  ScreenShot shot;
  std::shared_ptr<Picture> scaled;        // null when the shot holds the full-sized picture
  std::optional<PointerOverlay> pointer;  // as drawn on it
};

// Converts `image` row by row into `into` (which may be the image's own memory), draws the
// pointer (if any) over each converted row, and scales each row to `maxWidth` while it is in
// the cache (so the scaled picture has the pointer too). The shot holds the scaled picture
// and lets `into` go, or holds `into` itself when the screen is not wider than `maxWidth`.
Converted convertRows(const XImage& image, const PixelLayout& layout, Picture into,
                      const std::optional<PointerOverlay>& pointer, int maxWidth) {
  ShrinkAlongside scaling(image.width, image.height, maxWidth);
  for (int y = 0; y < image.height; ++y) {
    const auto* src =
        reinterpret_cast<const std::uint8_t*>(image.data) + std::size_t(image.bytes_per_line) * y;
    convertToRgba(src, into.row(y), std::size_t(image.width), layout);
    if (pointer) pointer->drawOnRow(y, into.row(y), image.width);
    scaling.addRow(y, into.row(y));
  }
  Picture frame = scaling.take();
  if (frame.height() == 0) {
    return {{image.width, image.height, share(std::move(into))}, nullptr, pointer};
  }
  auto scaled = std::make_shared<Picture>(std::move(frame));
  return {{image.width, image.height, scaled}, scaled, pointer};
}

// The primary screen of the X display named by DISPLAY. The connection and the shared images
// live from one capture to the next; whatever breaks is dropped and made again on the next
// call, so a display that comes back is captured again.
//
// With MIT-SHM the shared image is converted in place: no second screen-sized buffer is
// written, which halves the memory that a frame sweeps through. A narrower picture asked for
// is sampled during the conversion, while each row is in the cache, so the screen is read once
// per frame, and the shared image is free again as the capture returns. At full width the
// picture is the shared image itself, lent to the caller: while the caller holds it, its
// buffer is not filled again, and the next capture uses another one (at most kMaxShared in
// all, then a plain XGetImage).
//
// The pointer is drawn in during the same pass (see convertRows); its shape is kept from one
// capture to the next and read again only when XFixes reports that it changed, so a capture
// costs one more round trip for the pointer's position and a few rows' blending.
//
// With DAMAGE, the server reports what is drawn on the root window from each capture on (see
// watchScreen), so the source can tell that nothing changed at the cost of one round trip: the
// pointer's query when the pointer is drawn, a sync otherwise. The damage reports, the notices
// of a new screen layout and the pointer tracker's cursor notices all arrive in the one event
// queue of the connection, which is read in one place: by the tracker when there is one (it
// hands every event but its own notices to onEvent), by readEvents otherwise.
//
// The same reports say which rows were drawn on, so with ScreenReading::changedRows a capture
// of a scaled-down picture reads only those rows and the pointer's old and new rows, and
// samples them into the last picture (see patch): typing in a window reads a few dozen rows
// of the screen instead of all of them, and the picture is the one a whole reading gives.
class X11ScreenSource final : public ScreenSource {
 public:
  X11ScreenSource(PointerInFrames pointer, ScreenReading reading)
      : pointerShown_(pointer == PointerInFrames::shown),
        reading_(reading),
        wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11ScreenSource() override {
    if (wakeFd_ >= 0) close(wakeFd_);
  }
  X11ScreenSource(const X11ScreenSource&) = delete;
  X11ScreenSource& operator=(const X11ScreenSource&) = delete;

  Result<ScreenShot> captureScreen(int maxWidth) override {
    watching_ = false;  // until this capture has made its picture, whatever way it ends
    Result<ScreenShot> shot = capture(maxWidth);
    if (!shot.ok()) kept_ = {};
    if (display_.lost()) disconnect();
    watching_ = shot.ok() && damage_ != 0;
    return shot;
  }

  ScreenChange changeSinceLastCapture() override {
    if (!watching_) return ScreenChange::unknown;
    // The round trip brings in every report that the server made before it.
    bool pointerMoved = false;
    if (pointer_ && pointer_->available()) {
      pointerMoved = pointer_->movedSinceLocate(rect_);
    } else {
      XSync(display_.get(), False);
      readEvents();
    }
    if (display_.lost()) {
      disconnect();
      watching_ = false;
      return ScreenChange::unknown;
    }
    return pointerMoved || changed_ ? ScreenChange::changed : ScreenChange::unchanged;
  }

  // Sleeps on the connection: the damage reports, the cursor notices and the pointer's raw
  // motion all arrive on it, so nothing is asked of the server while the screen stands still.
  bool waitForChange(std::chrono::steady_clock::time_point until) override {
    if (!watching_ || wakeFd_ < 0) return false;
    const bool pointerDrawn = pointer_ && pointer_->available();
    if (pointerDrawn && !pointer_->reportsMotion()) return false;  // its position must be asked
    Display* display = display_.get();
    XFlush(display);
    for (;;) {
      // What the connection holds, read without a request and without waiting.
      XEventsQueued(display, QueuedAfterReading);
      readEvents();
      if (display_.lost() || changed_ || (pointerDrawn && pointer_->mayHaveMoved())) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (poll(fds, 2, int(std::min<std::int64_t>(left.count(), 60'000))) < 0 && errno != EINTR) {
        break;
      }
      if (fds[1].revents != 0) break;
    }
    std::uint64_t count = 0;
    while (read(wakeFd_, &count, sizeof count) > 0) {
    }
    return true;
  }

  void wakeWaiter() override {
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
  }

 private:
  static constexpr std::size_t kMaxShared = 3;
  // Bands of changed rows closer than this are read as one (one request instead of two).
  static constexpr int kBandGap = 16;

  // The last capture's scaled picture, for the next capture to patch.
  struct Kept {
    std::shared_ptr<Picture> picture;       // null when there is none to patch
    int maxWidth = 0;                       // the width that capture was asked for
    ScreenRect rect;                        // the primary screen it showed
    std::optional<PointerOverlay> pointer;  // the pointer as drawn on it (screen pixels)
  };

  Result<ScreenShot> capture(int maxWidth) {
    if (!display_) {
      display_ = X11Display::open();
      shmUsable_ = true;
      if (!display_) return captureFailed();
      watchScreen(display_.get());
      if (pointerShown_) {
        pointer_.emplace(display_.get(), [this](const XEvent& event) { onEvent(event); });
      }
    }
    Display* display = display_.get();
    // Before anything of the screen is read: what is drawn from here on may be missing from
    // this picture, and is reported as a change after it.
    restartWatch(display);
    if (!supportedVisual(display)) return captureFailed();
    const ScreenRect rect = primaryScreenRect(display);
    if (rect.width < 1 || rect.height < 1) return captureFailed();
    if (rect != rect_) {
      kept_ = {};
      pending_.reset(rect.height);
      redo_.reset(rect.height);
    }
    rect_ = rect;
    if (canPatch(rect, maxWidth)) {
      if (std::optional<Result<ScreenShot>> patched = patch(display, rect)) return *patched;
    }

    Converted converted{};
    if (ShmGrabber* grabber = freeGrabber(display, rect)) {
      std::optional<Converted> made = fromSharedImage(display, *grabber, rect, maxWidth);
      if (!made) return captureFailed();
      converted = std::move(*made);
    } else {
      // Without shared memory the server sends the pixels over the connection, into an image
      // that Xlib makes for this one call.
      X11ErrorTrap trap(display);
      ImageOwner image(XGetImage(display, DefaultRootWindow(display), rect.x, rect.y,
                                 unsigned(rect.width), unsigned(rect.height), AllPlanes, ZPixmap));
      if (image.get() == nullptr || trap.failed()) return captureFailed();
      std::optional<PixelLayout> layout = layoutOf(*image.get());
      if (!layout) return captureFailed();
      converted = convertRows(*image.get(), *layout, Picture::forOverwrite(rect.width, rect.height),
                              pointerOn(rect), maxWidth);
    }
    keep(converted, maxWidth, rect);
    return std::move(converted.shot);
  }

  // Keeps a whole capture's scaled picture for the next capture to patch, when captures read
  // the changed rows and the server reports them; the rows reported so far are in it.
  void keep(const Converted& converted, int maxWidth, const ScreenRect& rect) {
    kept_ = {};
    redo_.clear();
    if (!converted.scaled || reading_ != ScreenReading::changedRows || damage_ == 0) return;
    kept_ = {converted.scaled, maxWidth, rect, converted.pointer};
  }

  bool canPatch(const ScreenRect& rect, int maxWidth) const noexcept {
    return kept_.picture && kept_.maxWidth == maxWidth && kept_.rect == rect && damage_ != 0;
  }

  // Reads the rows of `rect` drawn on since the last capture, and those where the pointer was
  // and is drawn when it moved or took another shape, into the kept picture: each row is
  // converted, given the pointer and sampled into the rows of the picture that sample it,
  // exactly as a whole capture makes them. Nothing when no shared image is free (the caller
  // captures the whole screen then); the error when the server fails a read.
  std::optional<Result<ScreenShot>> patch(Display* display, const ScreenRect& rect) {
    // After the reset, one round trip brings in the reports of everything drawn before it:
    // the pointer's query when it is drawn, a sync otherwise.
    if (!pointer_ || !pointer_->available()) {
      XSync(display, False);
      readEvents();
    }
    const std::optional<PointerOverlay> pointer = pointerOn(rect);
    RowSet& rows = redo_;
    rows.add(pending_);  // drawn since the reset: in this picture at the latest, and the next
    if (pointer != kept_.pointer) {
      if (kept_.pointer) rows.add(kept_.pointer->top(), kept_.pointer->bottom());
      if (pointer) rows.add(pointer->top(), pointer->bottom());
    }
    if (rows.empty()) return ScreenShot{rect.width, rect.height, kept_.picture};

    ShmGrabber* grabber = freeGrabber(display, rect);
    if (grabber == nullptr) return std::nullopt;
    const std::shared_ptr<void> loan(grabber->buffer().get(),
                                     [lending = lending_, buffer = grabber->buffer()](void*) {
                                       lending->giveBack(buffer.get());
                                     });
    const XImage& image = *grabber->image();
    std::optional<PixelLayout> layout = layoutOf(image);
    if (!layout || image.bytes_per_line != image.width * 4) return std::nullopt;
    // A caller that still holds the last picture keeps it as it is.
    if (kept_.picture.use_count() > 1) {
      kept_.picture = std::make_shared<Picture>(Picture::copyOf(*kept_.picture));
    }
    Picture& picture = *kept_.picture;
    ShrinkPatch patching(rect.width, rect.height, picture);
    for (const RowBand& band : rows.bands(kBandGap)) {
      if (!grabber->grabRows(display, rect.x, rect.y, band.top, band.bottom)) {
        return Result<ScreenShot>(captureFailed());
      }
      for (int y = band.top; y < band.bottom; ++y) {
        if (!patching.samples(y)) continue;
        auto* row = reinterpret_cast<std::uint8_t*>(image.data) +
                    std::size_t(image.bytes_per_line) * std::size_t(y);
        convertToRgba(row, row, std::size_t(image.width), *layout);
        if (pointer) pointer->drawOnRow(y, row, image.width);
        patching.addRow(y, row);
      }
    }
    rows.clear();
    kept_.pointer = pointer;
    return ScreenShot{rect.width, rect.height, kept_.picture};
  }

  // A grabber of the screen's size whose buffer no picture holds, now marked lent; nothing
  // when shared memory is not to be had.
  ShmGrabber* freeGrabber(Display* display, const ScreenRect& rect) {
    if (!shmUsable_) return nullptr;
    // Grabbers of a former screen size go as soon as no picture holds their buffer.
    std::erase_if(grabbers_, [&](const std::unique_ptr<ShmGrabber>& g) {
      if (g->fits(rect.width, rect.height) || !lending_->lend(g->buffer().get())) return false;
      lending_->giveBack(g->buffer().get());
      return true;
    });
    for (const std::unique_ptr<ShmGrabber>& g : grabbers_) {
      if (g->fits(rect.width, rect.height) && lending_->lend(g->buffer().get())) return g.get();
    }
    if (grabbers_.size() >= kMaxShared) return nullptr;
    std::unique_ptr<ShmGrabber> made = ShmGrabber::make(display, rect.width, rect.height);
    if (!made) {
      if (grabbers_.empty()) shmUsable_ = false;  // the server will not share memory with us
      return nullptr;
    }
    lending_->lend(made->buffer().get());
    grabbers_.push_back(std::move(made));
    return grabbers_.back().get();
  }

  // Fills the lent grabber's buffer and converts it in place; the buffer is the shot's picture
  // (lent on) at full width, and free again when the picture is scaled. Nothing when the
  // image cannot be had.
  std::optional<Converted> fromSharedImage(Display* display, ShmGrabber& grabber,
                                           const ScreenRect& rect, int maxWidth) {
    // From here the buffer goes back on every way out: with the picture, or at once.
    std::shared_ptr<void> loan(grabber.buffer().get(),
                               [lending = lending_, buffer = grabber.buffer()](void*) {
                                 lending->giveBack(buffer.get());
                               });
    const XImage& image = *grabber.image();
    std::optional<PixelLayout> layout = layoutOf(image);
    if (!layout || image.bytes_per_line != image.width * 4) return std::nullopt;
    if (!grabber.grab(display, rect.x, rect.y)) return std::nullopt;
    auto* pixels = reinterpret_cast<std::uint8_t*>(image.data);
    return convertRows(image, *layout,
                       Picture::over(image.width, image.height, pixels, std::move(loan)),
                       pointerOn(rect), maxWidth);
  }

  // The pointer where it is now, placed on a picture of `rect`; nothing when it is not shown.
  std::optional<PointerOverlay> pointerOn(const ScreenRect& rect) {
    return pointer_ ? pointer_->locate(rect) : std::nullopt;
  }

  // Has the server report the damage done to the root window, when it has DAMAGE, and the
  // root's ConfigureNotify: a new size, and RandR's notice of a new layout of the monitors (one
  // added, moved or deleted, another primary output).
  //
  // The damage is reported as delta rectangles: each report names a rectangle that was not
  // damaged yet since the last reset, so a screen that keeps changing sends a few reports per
  // reset, not one per drawing, and each says where it lies, so that damage on another monitor
  // is told apart without a request. (Reports of the bounding box could stretch over the
  // primary screen from monitors on both sides of it; a report that the damage is no longer
  // empty says nowhere, and reading the damaged region would cost a second round trip.)
  void watchScreen(Display* display) noexcept {
    damage_ = 0;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // The server takes no other request of the extension before it has heard the version.
    if (!XDamageQueryExtension(display, &eventBase, &errorBase) ||
        !XDamageQueryVersion(display, &major, &minor)) {
      return;
    }
    X11ErrorTrap trap(display);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, StructureNotifyMask);
    const Damage damage = XDamageCreate(display, root, XDamageReportDeltaRectangles);
    if (trap.syncFailed()) return;
    damage_ = damage;
    damageNotify_ = eventBase + XDamageNotify;
  }

  // Empties the damage for a new capture. Reports that the server made before it takes the
  // reset are of drawing that this capture's picture shows, and are left out by their serial;
  // all later ones count, even those of drawing that the grab still saw (one capture too many
  // at worst, never one missed).
  void restartWatch(Display* display) noexcept {
    if (damage_ == 0) return;
    readEvents();                // those queued so far are all older than the reset
    std::swap(redo_, pending_);  // what the last picture may miss: this capture reads it
    pending_.clear();
    resetSerial_ = NextRequest(display);
    XDamageSubtract(display, damage_, None, None);
    changed_ = false;
  }

  // Reads the events queued on the connection, through the tracker when there is one (it takes
  // the cursor notices among them).
  void readEvents() noexcept {
    if (pointer_) {
      pointer_->readEvents();
      return;
    }
    XEvent event;
    for (int queued = XEventsQueued(display_.get(), QueuedAlready); queued > 0; --queued) {
      XNextEvent(display_.get(), &event);
      onEvent(event);
    }
  }

  // One event of the connection other than a cursor notice.
  //
  // A report made after the last reset is a change since the last capture, and its rows are
  // for the next capture to read; one made before it (read only now, during the capture) is of
  // drawing that this capture is to read.
  void onEvent(const XEvent& event) noexcept {
    if (damage_ == 0) return;
    // The serial is that of the last request of ours that the server had read.
    const bool sinceReset = event.xany.serial >= resetSerial_;
    RowSet& rows = sinceReset ? pending_ : redo_;
    if (event.type == damageNotify_) {
      const XRectangle& area = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
      if (area.x < rect_.x + rect_.width && rect_.x < area.x + int(area.width) &&
          area.y < rect_.y + rect_.height && rect_.y < area.y + int(area.height)) {
        changed_ = changed_ || sinceReset;
        rows.add(area.y - rect_.y, area.y + int(area.height) - rect_.y);
      }
    } else if (event.type == ConfigureNotify) {
      // The primary screen may lie elsewhere, or have another size.
      changed_ = changed_ || sinceReset;
      rows.add(0, rect_.height);
    }
  }

  void disconnect() noexcept {
    kept_ = {};
    grabbers_.clear();  // pictures still holding a buffer keep its mapping
    pointer_.reset();
    damage_ = 0;  // goes with the connection
    display_ = X11Display();
  }

  const bool pointerShown_;
  const ScreenReading reading_;
  const int wakeFd_;  // an eventfd that wakeWaiter raises; -1 when none could be made
  X11Display display_;
  std::optional<X11PointerTracker> pointer_;  // on display_ while pointerShown_, released before it
  std::vector<std::unique_ptr<ShmGrabber>> grabbers_;  // made on display_, released before it
  std::shared_ptr<Lending> lending_ = std::make_shared<Lending>();
  bool shmUsable_ = true;  // false once the server refused shared memory

  Damage damage_ = 0;      // on display_'s root window; 0 without DAMAGE
  int damageNotify_ = 0;   // the event type of damage_'s reports
  bool watching_ = false;  // the last capture made a picture, and damage_ watches the screen since
  unsigned long resetSerial_ = 0;  // the request that emptied damage_ for the last capture
  ScreenRect rect_;                // the primary screen of the last capture
  bool changed_ = false;           // since that reset: damage on rect_, or a new layout
  RowSet pending_;                 // rows of rect_ drawn on since that reset
  RowSet redo_;                    // rows drawn on before it that the kept picture may miss
  Kept kept_;
};

}  // namespace

std::unique_ptr<ScreenSource> makeSystemScreenSource(PointerInFrames pointer,
                                                     ScreenReading reading) {
  return std::make_unique<X11ScreenSource>(pointer, reading);
}

}  // namespace qd
