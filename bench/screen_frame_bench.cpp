// One frame of a 1920 × 1080 screen, stage by stage (capture, shrink, encode) and whole, against
// a floor measured in the same run: a raw MIT-SHM get of the screen plus a TurboJPEG encode of
// a picture that is already scaled. The screen is a private Xvfb with a desktop-like picture on
// it (desktop_scene.h: wallpaper, icons, windows full of text, a photo, a task bar). At the end the
// program prints each benchmark's time as a ratio to the floor's.
//
//   build/bench/screen_frame_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
//   build/bench/screen_frame_bench --write_frame=frame.jpg   (also saves one frame to look at)
//
// BM_FrameAgainstFloor is the headline: floor and frame in turns, with the CPU time of each
// stage. The capture is asked for the frame's width and scales each row while it converts the
// screen, so a frame is a capture and an encode; BM_Shrink measures the scaling alone, as
// shrink does it to a full-sized picture.
//
// The mouse pointer (a 32 × 32 arrow with a soft shadow, over the text editor) is in every
// frame, as in the program. Its cost is the capture with it against the same capture without
// it, taken in turns: BM_PointerAgainstNoPointer with a shape that stays, and
// BM_PointerShapeChanging with a shape that changes before every frame (read afresh each time);
// BM_PointerLocate and BM_PointerBlend are its two parts alone.
#include "desktop_scene.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_screen.h"
#include "screen/capture.h"
#include "screen/jpeg.h"
#include "screen/pointer_overlay.h"
#include "screen/pointer_x11.h"
#include "screen/shrink.h"
#include "testing/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>

namespace {

constexpr int kWidth = qd::bench::kDesktopWidth;
constexpr int kHeight = qd::bench::kDesktopHeight;

// Where the pointer stands during the benchmarks: over the text editor's lines.
constexpr int kPointerX = 640;
constexpr int kPointerY = 330;

// A 32 × 32 arrow, premultiplied ARGB: a dark outline round a white inside, hotspot at the tip,
// and a shadow of a quarter alpha two pixels down and right; `mirrored` points it the other way
// (hotspot at the top-right), a second shape for the benchmark of changing shapes.
std::vector<std::uint32_t> arrowPixels(bool mirrored) {
  constexpr int kSize = 32;
  const auto inside = [](int x, int y) { return y < 22 && x <= y * 2 / 3; };
  std::vector<std::uint32_t> argb(kSize * kSize, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      std::uint32_t p = 0;
      if (inside(x, y)) {
        const bool edge = x == 0 || x == y * 2 / 3 || y == 21;
        p = edge ? 0xff101010 : 0xffffffff;
      } else if (x >= 2 && y >= 2 && inside(x - 2, y - 2)) {
        p = 0x40000000;
      }
      argb[std::size_t(y * kSize + (mirrored ? kSize - 1 - x : x))] = p;
    }
  }
  return argb;
}

// Makes an ARGB cursor through Render from arrowPixels.
Cursor makeArrowCursor(Display* d, bool mirrored) {
  constexpr int kSize = 32;
  const Window root = DefaultRootWindow(d);
  std::vector<std::uint32_t> argb = arrowPixels(mirrored);
  Pixmap pixmap = XCreatePixmap(d, root, kSize, kSize, 32);
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XImage* image = XCreateImage(d, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(argb.data()),
                               kSize, kSize, 32, 0);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, kSize, kSize);
  image->data = nullptr;  // the vector's memory
  XDestroyImage(image);
  XFreeGC(d, gc);
  const XRenderPictFormat* format = XRenderFindStandardFormat(d, PictStandardARGB32);
  const ::Picture picture = XRenderCreatePicture(d, pixmap, format, 0, nullptr);
  const Cursor cursor = XRenderCreateCursor(d, picture, mirrored ? kSize - 1 : 0, 0);
  XRenderFreePicture(d, picture);
  XFreePixmap(d, pixmap);
  return cursor;
}

// The floor's capture: a shared-memory image of the screen, taken once and kept.
struct RawShm {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo info{};

  bool open() {
    display = XOpenDisplay(nullptr);
    if (display == nullptr || !XShmQueryExtension(display)) return false;
    const int screen = DefaultScreen(display);
    image = XShmCreateImage(display, DefaultVisual(display, screen),
                            unsigned(DefaultDepth(display, screen)), ZPixmap, nullptr, &info,
                            kWidth, kHeight);
    info.shmid =
        shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    XShmAttach(display, &info);
    XSync(display, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    return true;
  }
  void get() { XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes); }
  ~RawShm() {
    if (image != nullptr) {
      XShmDetach(display, &info);
      XDestroyImage(image);
      shmdt(info.shmaddr);
    }
    if (display != nullptr) XCloseDisplay(display);
  }
};

std::unique_ptr<qd::ScreenSource> source;      // with the pointer, as the program's
std::unique_ptr<qd::ScreenSource> bareSource;  // the same without the pointer
qd::PictureRef fullFrame;    // one capture without its scaled copy, for the shrink stage
qd::PictureRef scaledFrame;  // one capture scaled, for the encode stage and the floor
RawShm* rawShm = nullptr;
Display* painter = nullptr;  // the benchmark's own connection, which sets the root's cursor
Cursor arrows[2] = {};

void BM_Floor(benchmark::State& state) {
  tjhandle encoder = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    rawShm->get();
    tjCompress2(encoder, scaledFrame->data(), scaledFrame->width(), 0, scaledFrame->height(),
                TJPF_RGBA, &jpeg, &size, TJSAMP_420, qd::kJpegQuality, 0);
  }
  state.counters["frame_bytes"] = double(size);
  tjFree(jpeg);
  tjDestroy(encoder);
}

// The floor's two parts alone.
void BM_FloorShmGet(benchmark::State& state) {
  for (auto _ : state) rawShm->get();
}

void BM_FloorEncode(benchmark::State& state) {
  tjhandle encoder = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    tjCompress2(encoder, scaledFrame->data(), scaledFrame->width(), 0, scaledFrame->height(),
                TJPF_RGBA, &jpeg, &size, TJSAMP_420, qd::kJpegQuality, 0);
  }
  tjFree(jpeg);
  tjDestroy(encoder);
}

void BM_Capture(benchmark::State& state) {
  for (auto _ : state) {
    qd::Result<qd::ScreenShot> shot = qd::safeCapture(*source, qd::kMaxFrameWidth);
    benchmark::DoNotOptimize(shot);
  }
}

void BM_CaptureWithoutPointer(benchmark::State& state) {
  for (auto _ : state) {
    qd::Result<qd::ScreenShot> shot = qd::safeCapture(*bareSource, qd::kMaxFrameWidth);
    benchmark::DoNotOptimize(shot);
  }
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The capture with the pointer and without it, in turns, each first in every other iteration;
// `changeShape` sets the other arrow on the root window before each frame (outside the measured
// time), so that every capture with the pointer reads its image again. Counters: the CPU
// milliseconds of each capture, the pointer's share (their difference), and its ratio to the
// capture without it.
void pointerAgainstNoPointer(benchmark::State& state, bool changeShape) {
  double withMs = 0, withoutMs = 0;
  int turn = 0;
  // One capture, its CPU milliseconds added to `total`; the picture goes at once, untimed.
  const auto timed = [](qd::ScreenSource& from, double& total) {
    const double t0 = threadCpuMs();
    qd::Result<qd::ScreenShot> shot = qd::safeCapture(from, qd::kMaxFrameWidth);
    total += threadCpuMs() - t0;
    return shot.ok();
  };
  for (auto _ : state) {
    ++turn;
    if (changeShape) {
      XDefineCursor(painter, DefaultRootWindow(painter), arrows[turn % 2]);
      XSync(painter, False);
    }
    const bool ok = turn % 2 ? timed(*source, withMs) && timed(*bareSource, withoutMs)
                             : timed(*bareSource, withoutMs) && timed(*source, withMs);
    if (!ok) {
      state.SkipWithError("capture failed");
      break;
    }
  }
  if (changeShape) {
    XDefineCursor(painter, DefaultRootWindow(painter), arrows[0]);
    XSync(painter, False);
  }
  const double n = double(state.iterations());
  state.counters["capture_ms"] = withMs / n;
  state.counters["bare_ms"] = withoutMs / n;
  state.counters["pointer_ms"] = (withMs - withoutMs) / n;
  state.counters["with_to_without"] = withMs / withoutMs;
}

void BM_PointerAgainstNoPointer(benchmark::State& state) {
  pointerAgainstNoPointer(state, false);
}

void BM_PointerShapeChanging(benchmark::State& state) {
  pointerAgainstNoPointer(state, true);
}

// The pointer's position asked for and placed, on a connection of its own with its shape held
// (one round trip): what a capture adds besides the blending.
void BM_PointerLocate(benchmark::State& state) {
  qd::X11Display display = qd::X11Display::open();
  qd::X11PointerTracker tracker(display.get());
  const qd::ScreenRect screen = qd::primaryScreenRect(display.get());
  for (auto _ : state) {
    std::optional<qd::PointerOverlay> overlay = tracker.locate(screen);
    benchmark::DoNotOptimize(overlay);
  }
}

// The arrow blended over a frame-sized picture, row by row as the capture does it.
void BM_PointerBlend(benchmark::State& state) {
  auto image =
      std::make_shared<qd::PointerImage>(qd::PointerImage{32, 32, 0, 0, arrowPixels(false)});
  qd::Picture picture = qd::Picture::blank(kWidth, kHeight);
  const qd::PointerOverlay overlay(std::move(image), kPointerX, kPointerY);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) overlay.drawOnRow(y, picture.row(y), kWidth);
    benchmark::ClobberMemory();
  }
}

void BM_Shrink(benchmark::State& state) {
  for (auto _ : state) {
    qd::PictureRef small = qd::shrink(fullFrame, qd::kMaxFrameWidth);
    benchmark::DoNotOptimize(small);
  }
}

void BM_Encode(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto jpeg = qd::encodeJPEG(*scaledFrame);
    size = jpeg->size();
  }
  state.counters["frame_bytes"] = double(size);
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Counter page_faults_per_frame: a full-size buffer made anew each frame would show here as
// about 2,000 faults (1920 x 1080 x 4 bytes in 4 KiB pages), the scaled one as about 900.
void BM_Frame(benchmark::State& state) {
  std::size_t size = 0;
  long faultsBefore = minorFaults();
  for (auto _ : state) {
    qd::Result<qd::ScreenShot> shot = qd::safeCapture(*source, qd::kMaxFrameWidth);
    if (!shot.ok()) {
      state.SkipWithError("capture failed");
      break;
    }
    auto jpeg = qd::encodeJPEG(*shot->picture);
    size = jpeg->size();
  }
  state.counters["frame_bytes"] = double(size);
  state.counters["page_faults_per_frame"] =
      double(minorFaults() - faultsBefore) /
      double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// The floor and a whole frame taken in turns, each iteration one of each, so that a machine
// whose load drifts during the run weighs on both alike. Counters: the CPU milliseconds of the
// floor, of each stage of the frame and of the whole frame, and the frame's ratio to the floor.
void BM_FrameAgainstFloor(benchmark::State& state) {
  tjhandle encoder = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  double floorMs = 0, captureMs = 0, encodeMs = 0;
  for (auto _ : state) {
    const double t0 = threadCpuMs();
    rawShm->get();
    tjCompress2(encoder, scaledFrame->data(), scaledFrame->width(), 0, scaledFrame->height(),
                TJPF_RGBA, &jpeg, &size, TJSAMP_420, qd::kJpegQuality, 0);
    const double t1 = threadCpuMs();
    qd::Result<qd::ScreenShot> shot = qd::safeCapture(*source, qd::kMaxFrameWidth);
    if (!shot.ok()) {
      state.SkipWithError("capture failed");
      break;
    }
    const double t2 = threadCpuMs();
    auto frame = qd::encodeJPEG(*shot->picture);
    benchmark::DoNotOptimize(frame);
    const double t3 = threadCpuMs();
    floorMs += t1 - t0;
    captureMs += t2 - t1;
    encodeMs += t3 - t2;
  }
  const double n = double(state.iterations());
  const double frameMs = captureMs + encodeMs;
  state.counters["floor_ms"] = floorMs / n;
  state.counters["capture_ms"] = captureMs / n;
  state.counters["encode_ms"] = encodeMs / n;
  state.counters["frame_ms"] = frameMs / n;
  state.counters["frame_to_floor"] = frameMs / floorMs;
  tjFree(jpeg);
  tjDestroy(encoder);
}

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorShmGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureWithoutPointer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointerAgainstNoPointer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointerShapeChanging)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointerLocate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointerBlend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shrink)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameAgainstFloor)->Unit(benchmark::kMillisecond);

// Prints the usual table, then every benchmark's CPU time (and wall time) as a ratio to the
// floor's. With repetitions, the medians are compared.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // In milliseconds, whatever unit the benchmark reports in.
      const double toMs = 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      times_[run.run_name.function_name] = {run.GetAdjustedCPUTime() * toMs,
                                            run.GetAdjustedRealTime() * toMs};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto floor = times_.find("BM_Floor");
    if (floor == times_.end() || floor->second.cpu <= 0) return;
    std::printf("\nRatio to the floor (BM_Floor: %.3f ms CPU, %.3f ms wall):\n", floor->second.cpu,
                floor->second.wall);
    for (const auto& [name, t] : times_) {
      // Floor and frame, or two captures, together: see their counters.
      if (name == "BM_FrameAgainstFloor" || name == "BM_PointerAgainstNoPointer" ||
          name == "BM_PointerShapeChanging") {
        continue;
      }
      std::printf("  %-26s CPU %6.3f   wall %6.3f\n", name.c_str(), t.cpu / floor->second.cpu,
                  t.wall / floor->second.wall);
    }
  }

 private:
  struct Times {
    double cpu, wall;
  };
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string writeFrame;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--write_frame=", 14) == 0) writeFrame = argv[i] + 14;
  }
  std::unique_ptr<qd::testing::XvfbServer> server =
      qd::testing::XvfbServer::start({kWidth, kHeight, 24, {}});
  if (!server) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  painter = XOpenDisplay(nullptr);
  qd::bench::drawDesktop(painter, DefaultRootWindow(painter));
  arrows[0] = makeArrowCursor(painter, false);
  arrows[1] = makeArrowCursor(painter, true);
  XDefineCursor(painter, DefaultRootWindow(painter), arrows[0]);
  XWarpPointer(painter, 0, DefaultRootWindow(painter), 0, 0, 0, 0, kPointerX, kPointerY);
  XSync(painter, False);

  // Every capture reads the whole screen (the scene stands still: a reading of the changed rows
  // would read none).
  source = qd::makeSystemScreenSource(qd::PointerInFrames::shown, qd::ScreenReading::whole);
  bareSource = qd::makeSystemScreenSource(qd::PointerInFrames::hidden, qd::ScreenReading::whole);
  qd::Result<qd::ScreenShot> shot = qd::safeCapture(*source, qd::kFullWidth);
  if (!shot.ok()) {
    std::fprintf(stderr, "capture failed\n");
    return 1;
  }
  {
    // A copy, so that no shared image of the capture stays lent for the whole run.
    fullFrame = qd::share(qd::Picture::copyOf(*shot->picture));
    shot = qd::Error{"released"};
  }
  scaledFrame = qd::shrink(fullFrame, qd::kMaxFrameWidth);
  if (!writeFrame.empty()) {
    auto jpeg = qd::encodeJPEG(*scaledFrame);
    if (FILE* f = std::fopen(writeFrame.c_str(), "wb")) {
      std::fwrite(jpeg->data(), 1, jpeg->size(), f);
      std::fclose(f);
    }
  }
  RawShm raw;
  if (!raw.open()) {
    std::fprintf(stderr, "no MIT-SHM\n");
    return 1;
  }
  rawShm = &raw;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  fullFrame.reset();
  scaledFrame.reset();
  source.reset();
  bareSource.reset();
  XCloseDisplay(painter);
  return 0;
}
