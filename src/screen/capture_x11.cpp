#include "screen/capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_screen.h"
#include "screen/pixel_convert.h"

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
// last of the two lets go, even if this process ends abruptly.
class ShmSegment {
 public:
  explicit ShmSegment(std::size_t size) noexcept {
    id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id_ < 0) return;
    void* addr = shmat(id_, nullptr, 0);
    if (addr != reinterpret_cast<void*>(-1)) address_ = static_cast<char*>(addr);
  }
  ~ShmSegment() {
    if (address_ != nullptr) shmdt(address_);
    markForRemoval();
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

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
// their making: the server's attachment, the mapping, the image record, and last the segment
// record that the image points to.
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
    grabber->segment_.emplace(std::size_t(image->bytes_per_line) * std::size_t(height));
    if (grabber->segment_->address() == nullptr) return nullptr;
    grabber->image_->borrow(grabber->segment_->address());
    grabber->info_.shmid = grabber->segment_->id();
    grabber->info_.shmaddr = grabber->segment_->address();
    grabber->info_.readOnly = False;
    if (!grabber->attachment_.attach(display, &grabber->info_)) return nullptr;
    grabber->segment_->markForRemoval();
    return grabber;
  }

  XImage* image() const noexcept { return image_->get(); }
  bool fits(int width, int height) const noexcept {
    return image()->width == width && image()->height == height;
  }
  // Copies the rectangle at (x, y) of the image's size from the root window into the image.
  bool grab(Display* display, int x, int y) noexcept {
    X11ErrorTrap trap(display);
    return XShmGetImage(display, DefaultRootWindow(display), image(), x, y, AllPlanes) &&
           !trap.failed();
  }

 private:
  ShmGrabber() = default;

  XShmSegmentInfo info_{};
  std::optional<ImageOwner> image_;
  std::optional<ShmSegment> segment_;
  ShmAttachment attachment_;
};

Picture toPicture(const XImage& image, const PixelLayout& layout) {
  Picture picture = Picture::forOverwrite(image.width, image.height);
  for (int y = 0; y < image.height; ++y) {
    const auto* src =
        reinterpret_cast<const std::uint8_t*>(image.data) + std::size_t(image.bytes_per_line) * y;
    convertToRgba(src, picture.row(y), std::size_t(image.width), layout);
  }
  return picture;
}

// The primary screen of the X display named by DISPLAY. The connection and the shared image
// live from one capture to the next; whatever breaks is dropped and made again on the next
// call, so a display that comes back is captured again.
class X11ScreenSource final : public ScreenSource {
 public:
  Result<PictureRef> captureScreen() override {
    Result<PictureRef> shot = capture();
    if (display_.lost()) disconnect();
    return shot;
  }

 private:
  Result<PictureRef> capture() {
    if (!display_) {
      display_ = X11Display::open();
      shmUsable_ = true;
      if (!display_) return captureFailed();
    }
    Display* display = display_.get();
    if (!supportedVisual(display)) return captureFailed();
    const ScreenRect rect = primaryScreenRect(display);
    if (rect.width < 1 || rect.height < 1) return captureFailed();

    if (shmUsable_ && !(shm_ && shm_->fits(rect.width, rect.height))) {
      shm_.reset();
      shm_ = ShmGrabber::make(display, rect.width, rect.height);
      shmUsable_ = shm_ != nullptr;
    }
    if (shm_) {
      if (!shm_->grab(display, rect.x, rect.y)) return captureFailed();
      return convert(*shm_->image());
    }
    // Without shared memory the server sends the pixels over the connection, into an image
    // that Xlib makes for this one call.
    X11ErrorTrap trap(display);
    ImageOwner image(XGetImage(display, DefaultRootWindow(display), rect.x, rect.y,
                               unsigned(rect.width), unsigned(rect.height), AllPlanes, ZPixmap));
    if (image.get() == nullptr || trap.failed()) return captureFailed();
    return convert(*image.get());
  }

  static Result<PictureRef> convert(const XImage& image) {
    std::optional<PixelLayout> layout = layoutOf(image);
    if (!layout) return captureFailed();
    return share(toPicture(image, *layout));
  }

  void disconnect() noexcept {
    shm_.reset();
    display_ = X11Display();
  }

  X11Display display_;
  std::unique_ptr<ShmGrabber> shm_;  // made on display_, so released before it
  bool shmUsable_ = true;            // false once the server refused shared memory
};

}  // namespace

std::unique_ptr<ScreenSource> makeSystemScreenSource() {
  return std::make_unique<X11ScreenSource>();
}

}  // namespace qd
