// What the frame stream costs when the screen changes and when it stands still. The agent
// streams a private 1920 × 1080 Xvfb with a desktop-like picture on it (desktop_scene.h) to a
// technician through a real relay, under three workloads: a still screen; typing (an editor-like
// white window that gets five characters a second, each drawn with XDrawString at the next place
// of its line); video (a 320 × 240 area drawn anew with another picture every 200 ms). Each
// workload runs once with AgentOptions::FrameSending::everyTick (every tick captures, encodes and
// sends, as frames went before) and once with whenChanged (the default), each run on a fresh
// agent, relay and technician. For each run: the frames the technician received, their bytes per
// minute and the agent's CPU per tick (ticks = seconds × 5); for each workload the ratios
// whenChanged / everyTick of bytes and CPU. At the end a markdown table, the command and the
// machine's load average.
//
//   build/bench/frame_change_bench                (3 workloads × 2 modes × 60 s: about 7 minutes)
//   build/bench/frame_change_bench --seconds 5    (a quick run)
//   build/bench/frame_change_bench --relay build/quarnell-relay --workloads still,typing
//
// The typing keeps step with the agent's ticks (both every 200 ms on steady clocks), so each tick
// finds one new character and whenChanged sends every tick, its worst case, unless the two
// schedules fall within a few milliseconds of each other, when some ticks find two and some none.
//
// The relay is quarnell-relay (--relay PATH; by default build/quarnell-relay under the working
// directory, else the one of this program's build tree).
//
// How the agent's CPU is kept apart: this process runs the agent and nothing else, so the
// agent's CPU over a window is this process's getrusage(RUSAGE_SELF), user and system time.
// Everything else is a child process: the relay; the technician (this program again with
// --technician PORT CODE: it joins with the agent's code and counts the binary messages it
// receives and their bytes, and answers "count" on its standard input with both); the
// workload's drawing (this program again with --draw NAME, on an X connection of its own);
// and the X server itself. The children are started with posix_spawn of this program rather than
// a bare fork, so that they start clean while the agent's threads run. A window begins once the
// technician has joined and the first frame has reached it; its frames and bytes are the
// technician's counts at its end less those at its start, so what the relay drops before the
// join is not counted.
#include "agent/help_session.h"
#include "agent/help_state.h"
#include "desktop_scene.h"
#include "files/inbox.h"
#include "input/input.h"
#include "screen/capture.h"
#include "testing/ws_test_client.h"
#include "testing/xvfb_server.h"
#include "wire/messages.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qd::agent::AgentOptions;

constexpr int kTicksPerSecond = 5;  // the agent's frame period is 200 ms
constexpr auto kDrawPeriod = 200ms;

std::string selfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// Waits until `fd` can be read or `limit` has passed; true when it can (or has ended).
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  const int n = poll(&p, 1, int(std::max<std::int64_t>(limit.count(), 0)));
  return n > 0;
}

// A child process with its standard input and output on pipes to this process; its standard
// error is this process's. Ending it closes its input, sends SIGTERM and waits for it.
class Child {
 public:
  static std::unique_ptr<Child> spawn(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Nothing else of this process's: no X connection, no socket of the agent.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (error != 0) {
      std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(error));
      close(in[1]);
      close(out[0]);
      return nullptr;
    }
    return std::unique_ptr<Child>(new Child(pid, in[1], out[0]));
  }

  ~Child() {
    close(in_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool writeLine(std::string line) {
    line += '\n';
    return write(in_, line.data(), line.size()) == ssize_t(line.size());
  }

  // The next line the child writes, without its newline; nothing when none comes within `limit`
  // or the child has closed its output.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms || !readable(out_, left)) return std::nullopt;
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, std::size_t(n));
    }
  }

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

  pid_t pid_;
  int in_;
  int out_;
  std::string buffered_;
};

// ---- The technician: a child process ----------------------------------------------------------

// Joins the room of `code` on the relay at `port`, prints "joined" once the relay said "ok", then
// counts the binary messages and their bytes; answers each "count" line on standard input with
// "FRAMES BYTES". Ends when its input ends.
int technicianMain(std::uint16_t port, const std::string& code) {
  std::unique_ptr<qd::testing::WsTestClient> tech = qd::testing::WsTestClient::connect(port);
  if (!tech) {
    std::fprintf(stderr, "technician: cannot connect to the relay\n");
    return 1;
  }
  tech->sendText("{\"role\":\"tech\",\"code\":\"" + code + "\"}");
  std::atomic<std::uint64_t> frames{0}, bytes{0};
  for (;;) {
    std::optional<qd::testing::WsMessage> m = tech->next(10s);
    if (!m) {
      std::fprintf(stderr, "technician: no \"ok\" from the relay\n");
      return 1;
    }
    if (m->binary) continue;  // nothing is counted before the join
    if (m->data != qd::wire::peerNotice("ok")) {
      std::fprintf(stderr, "technician: %s\n", m->data.c_str());
      return 1;
    }
    break;
  }
  std::printf("joined\n");
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread counter([&] {
    while (!done) {
      std::optional<qd::testing::WsMessage> m = tech->next(100ms);
      if (m && m->binary) {
        bytes += m->data.size();
        ++frames;  // after the bytes: a count that shows a frame shows its bytes
      }
    }
  });
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strcmp(line, "count\n") != 0) continue;
    const std::uint64_t f = frames.load();
    std::printf("%llu %llu\n", static_cast<unsigned long long>(f),
                static_cast<unsigned long long>(bytes.load()));
    std::fflush(stdout);
  }
  done = true;
  counter.join();
  return 0;
}

// ---- The workloads' drawing: a child process ------------------------------------------------

// Calls `draw` every kDrawPeriod, on a steady schedule, until standard input ends.
void everyDrawPeriod(const std::function<void()>& draw) {
  auto next = Clock::now();
  for (;;) {
    draw();
    next += kDrawPeriod;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    if (readable(0, left)) {
      char c;
      if (read(0, &c, 1) <= 0) return;  // the benchmark has ended the run
    }
  }
}

// An editor-like window over the text editor of the desktop, white, and a character typed into
// it every 200 ms: drawn at the next place of the line, the next line when it is full, the top
// again (the window cleared) when the window is.
int typingMain(Display* d) {
  const int screen = DefaultScreen(d);
  const int x = 270, y = 140, width = 880, height = 520;
  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(d, screen);
  attributes.override_redirect = True;  // no window manager runs
  const Window window =
      XCreateWindow(d, RootWindow(d, screen), x, y, width, height, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
  XSelectInput(d, window, ExposureMask);
  XMapRaised(d, window);
  for (XEvent event; XNextEvent(d, &event), event.type != Expose;) {
  }
  GC gc = XCreateGC(d, window, 0, nullptr);
  XSetForeground(d, gc, BlackPixel(d, screen));
  XFontStruct* font = XLoadQueryFont(d, "fixed");
  if (font == nullptr) font = XQueryFont(d, XGContextFromGC(gc));
  if (font != nullptr && font->fid != 0) XSetFont(d, gc, font->fid);
  const int advance = font != nullptr ? font->max_bounds.width : 6;
  const int ascent = font != nullptr ? font->ascent : 10;
  const int lineHeight = font != nullptr ? font->ascent + font->descent + 2 : 15;
  const int margin = 8;
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);

  const std::string_view text =
      "Dear support, the printer in the second office stopped printing after the update this "
      "morning; the queue shows the jobs as sent, but nothing comes out. ";
  std::size_t next = 0;
  int column = margin, baseline = margin + ascent;
  everyDrawPeriod([&] {
    if (column + advance > width - margin) {
      column = margin;
      baseline += lineHeight;
    }
    if (baseline + lineHeight > height) {
      XClearWindow(d, window);
      baseline = margin + ascent;
    }
    XDrawString(d, window, gc, column, baseline, &text[next], 1);
    XFlush(d);
    next = (next + 1) % text.size();
    column += advance;
  });
  XFreeGC(d, gc);
  XDestroyWindow(d, window);
  XSync(d, False);
  return 0;
}

// A 320 × 240 video over the photo of the desktop: every 200 ms another picture (soft colour
// waves moving across it and a bar sweeping down), as a player would put its frames.
int videoMain(Display* d) {
  constexpr int kX = 310, kY = 640, kW = 320, kH = 240;
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  std::vector<char> pixels(std::size_t(kW) * kH * 4);
  int frame = 0;
  const auto draw = [&] {
    const double t = frame * 0.35;
    const int bar = (frame * 12) % kH;
    for (int py = 0; py < kH; ++py) {
      for (int px = 0; px < kW; ++px) {
        const double v = std::sin(px / 19.0 + t) + std::sin(py / 13.0 - t * 0.8) +
                         std::sin((px + py) / 29.0 + t * 0.5);
        auto* p = reinterpret_cast<unsigned char*>(&pixels[(std::size_t(py) * kW + px) * 4]);
        const bool onBar = py >= bar && py < bar + 12;
        p[0] = static_cast<unsigned char>(onBar ? 240 : 128 + 40 * v);
        p[1] = static_cast<unsigned char>(onBar ? 240 : 110 + 35 * std::cos(v + t));
        p[2] = static_cast<unsigned char>(onBar ? 240 : 120 - 38 * v);
        p[3] = 0;
      }
    }
    qd::bench::putPixels(d, DefaultRootWindow(d), gc, pixels, kX, kY, kW, kH);
    XSync(d, False);
    ++frame;
  };
  draw();
  std::printf("ready\n");
  std::fflush(stdout);
  everyDrawPeriod(draw);
  XFreeGC(d, gc);
  return 0;
}

int workloadMain(std::string_view name) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "workload: cannot open the display\n");
    return 1;
  }
  const int status = name == "typing" ? typingMain(d) : name == "video" ? videoMain(d) : 2;
  XCloseDisplay(d);
  return status;
}

// ---- The benchmark: the agent in this process ---------------------------------------------

// Input from the technician goes nowhere: none comes.
class NoInput : public qd::InputSink {
 public:
  void mouse(const qd::MouseEvent&) override {}
  void pointer(qd::ScreenPoint) override {}
  void wheel(const qd::WheelEvent&) override {}
  void key(const qd::KeyEvent&) override {}
};

double processCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

const char* modeName(AgentOptions::FrameSending mode) {
  return mode == AgentOptions::FrameSending::everyTick ? "everyTick" : "whenChanged";
}

struct Counts {
  std::uint64_t frames = 0, bytes = 0;
};

std::optional<Counts> askCounts(Child& tech) {
  if (!tech.writeLine("count")) return std::nullopt;
  std::optional<std::string> line = tech.readLine(5s);
  Counts c;
  unsigned long long f = 0, b = 0;
  if (!line || std::sscanf(line->c_str(), "%llu %llu", &f, &b) != 2) return std::nullopt;
  c.frames = f;
  c.bytes = b;
  return c;
}

struct Run {
  std::string workload;
  AgentOptions::FrameSending mode;
  double seconds = 0;  // the window, measured
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  double cpuMs = 0;  // this process's, over the window
  int ticks = 0;     // seconds asked for × 5

  double bytesPerMinute() const { return double(bytes) * 60 / seconds; }
  double cpuPerTickMs() const { return cpuMs / ticks; }
};

// One workload in one mode on a fresh agent, relay and technician; nothing when a part of it
// could not be started (said on standard error).
std::optional<Run> runOnce(const std::string& self, const std::string& relayPath,
                           const std::string& workload, AgentOptions::FrameSending mode,
                           int seconds) {
  std::unique_ptr<Child> drawing;
  if (workload != "still") {
    drawing = Child::spawn({self, "--draw", workload});
    if (!drawing || drawing->readLine(10s) != "ready") {
      std::fprintf(stderr, "the %s workload did not start\n", workload.c_str());
      return std::nullopt;
    }
  }
  std::unique_ptr<Child> relay = Child::spawn({relayPath, "--listen", "127.0.0.1:0", "--quiet"});
  std::optional<std::string> listening = relay ? relay->readLine(15s) : std::nullopt;
  const std::string_view prefix = "quarnell-relay listening on 127.0.0.1:";
  if (!listening || !listening->starts_with(prefix)) {
    std::fprintf(stderr, "%s did not say where it listens\n", relayPath.c_str());
    return std::nullopt;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(listening->c_str() + prefix.size()));

  // Frames as they went before read the whole screen for every capture.
  std::unique_ptr<qd::ScreenSource> screen = qd::makeSystemScreenSource(
      qd::PointerInFrames::shown, mode == AgentOptions::FrameSending::everyTick
                                      ? qd::ScreenReading::whole
                                      : qd::ScreenReading::changedRows);
  NoInput input;
  qd::files::Inbox inbox{[](std::string_view) {}};
  qd::agent::helpState state;
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  AgentOptions options;
  options.relayPort = port;  // the probe for a local relay finds this one
  options.frameSending = mode;
  auto agent = std::make_unique<qd::agent::HelpAgent>(state, ioc.get_executor(), *screen, input,
                                                      inbox, options);
  const auto finish = [&] {
    agent->stopHelp();
    eventually([&] { return agent->tasksRunning() == 0; }, 10s);
    work.reset();
    ioc.stop();
    for (std::thread& t : threads) t.join();
    agent.reset();
  };

  std::optional<Run> run;
  agent->startHelp("ws://127.0.0.1:" + std::to_string(port) + "/");
  std::unique_ptr<Child> tech;
  std::optional<Counts> start, end;
  if (!eventually([&] { return state.view().status == qd::agent::kGiveCode; }, 20s)) {
    std::fprintf(stderr, "no code from the relay: %s\n", state.view().status.c_str());
  } else if (tech = Child::spawn({self, "--technician", std::to_string(port), state.currentCode()});
             !tech || tech->readLine(15s) != "joined") {
    std::fprintf(stderr, "the technician did not join\n");
  } else if (!eventually(
                 [&] {
                   std::optional<Counts> c = askCounts(*tech);
                   return c && c->frames > 0;
                 },
                 20s)) {
    std::fprintf(stderr, "no frame reached the technician\n");
  } else {
    start = askCounts(*tech);
    const double cpu0 = processCpuMs();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    end = askCounts(*tech);
    const double cpu1 = processCpuMs();
    const auto t1 = Clock::now();
    if (start && end) {
      run = Run{workload,
                mode,
                std::chrono::duration<double>(t1 - t0).count(),
                end->frames - start->frames,
                end->bytes - start->bytes,
                cpu1 - cpu0,
                seconds * kTicksPerSecond};
    } else {
      std::fprintf(stderr, "the technician stopped answering\n");
    }
  }
  finish();
  return run;
}

// The three load averages of /proc/loadavg, "1.02 0.87 0.70".
std::string loadAverage() {
  double a[3] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  const int n = std::fscanf(f, "%lf %lf %lf", &a[0], &a[1], &a[2]);
  std::fclose(f);
  if (n != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a[0], a[1], a[2]);
  return text;
}

std::string megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MB", bytes / 1e6);
  return text;
}

std::string percent(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", ratio * 100);
  return text;
}

void printTables(const std::vector<Run>& runs) {
  std::printf("| Workload | Sending | Frames | Bytes / min | Agent CPU / tick |\n");
  std::printf("|---|---|--:|--:|--:|\n");
  for (const Run& r : runs) {
    std::printf("| %s | %s | %llu | %s | %.2f ms |\n", r.workload.c_str(), modeName(r.mode),
                static_cast<unsigned long long>(r.frames), megabytes(r.bytesPerMinute()).c_str(),
                r.cpuPerTickMs());
  }
  std::printf("\n| Workload | Bytes, whenChanged / everyTick | CPU, whenChanged / everyTick |\n");
  std::printf("|---|--:|--:|\n");
  for (const Run& a : runs) {
    if (a.mode != AgentOptions::FrameSending::everyTick) continue;
    for (const Run& b : runs) {
      if (b.workload != a.workload || b.mode != AgentOptions::FrameSending::whenChanged) continue;
      std::printf("| %s | %s | %s |\n", a.workload.c_str(),
                  percent(b.bytesPerMinute() / a.bytesPerMinute()).c_str(),
                  percent(b.cpuPerTickMs() / a.cpuPerTickMs()).c_str());
    }
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: frame_change_bench [--seconds N] [--relay PATH] [--workloads LIST]\n"
               "  LIST: some of still,typing,video, comma-separated (all three by default)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--technician") {
    return technicianMain(static_cast<std::uint16_t>(std::atoi(args[1].c_str())), args[2]);
  }
  if (args.size() == 2 && args[0] == "--draw") return workloadMain(args[1]);

  int seconds = 60;
  std::string relayPath;
  std::vector<std::string> workloads = {"still", "typing", "video"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--seconds" && i + 1 < args.size()) {
      seconds = std::atoi(args[++i].c_str());
      if (seconds <= 0) return usage();
    } else if (a == "--relay" && i + 1 < args.size()) {
      relayPath = args[++i];
    } else if (a == "--workloads" && i + 1 < args.size()) {
      workloads.clear();
      std::string_view list = args[++i];
      while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        const std::string name(list.substr(0, comma));
        if (name != "still" && name != "typing" && name != "video") return usage();
        workloads.push_back(name);
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
      if (workloads.empty()) return usage();
    } else {
      return usage();
    }
  }
  const std::string self = selfPath();
  if (relayPath.empty()) {
    relayPath = "build/quarnell-relay";
    if (!std::filesystem::exists(relayPath)) {
      // build-dir/bench/frame_change_bench next to build-dir/quarnell-relay
      relayPath =
          (std::filesystem::path(self).parent_path().parent_path() / "quarnell-relay").string();
    }
  }
  if (!std::filesystem::exists(relayPath)) {
    std::fprintf(stderr, "no relay at %s (--relay PATH)\n", relayPath.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);  // a child that ended shows as a failed write

  std::unique_ptr<qd::testing::XvfbServer> server =
      qd::testing::XvfbServer::start({qd::bench::kDesktopWidth, qd::bench::kDesktopHeight, 24, {}});
  if (!server) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  // The desktop is the root window's background, so that it comes back by itself where the
  // typing window was once that is gone. This connection holds it until the end.
  Display* painter = XOpenDisplay(nullptr);
  if (painter == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(painter);
  const Pixmap desktop =
      XCreatePixmap(painter, root, qd::bench::kDesktopWidth, qd::bench::kDesktopHeight,
                    unsigned(DefaultDepth(painter, DefaultScreen(painter))));
  qd::bench::drawDesktop(painter, desktop);
  XSetWindowBackgroundPixmap(painter, root, desktop);
  XClearWindow(painter, root);
  // The pointer rests over the browser, away from the typing and the video.
  XWarpPointer(painter, None, root, 0, 0, 0, 0, 1500, 420);
  XSync(painter, False);

  const std::string loadBefore = loadAverage();
  std::vector<Run> runs;
  for (const std::string& workload : workloads) {
    for (const auto mode :
         {AgentOptions::FrameSending::everyTick, AgentOptions::FrameSending::whenChanged}) {
      std::fprintf(stderr, "%s, %s: %d s...\n", workload.c_str(), modeName(mode), seconds);
      std::optional<Run> run = runOnce(self, relayPath, workload, mode, seconds);
      if (!run) return 1;
      std::fprintf(stderr, "  %llu frames, %s a minute, %.2f ms CPU a tick\n",
                   static_cast<unsigned long long>(run->frames),
                   megabytes(run->bytesPerMinute()).c_str(), run->cpuPerTickMs());
      runs.push_back(*run);
    }
  }
  const std::string loadAfter = loadAverage();

  std::printf("\n");
  printTables(runs);
  std::string command;
  for (int i = 0; i < argc; ++i) command += (i ? " " : "") + std::string(argv[i]);
  std::printf("\n%d s a run, %d ticks; %u processors, load average %s before, %s after\n", seconds,
              seconds * kTicksPerSecond, std::thread::hardware_concurrency(), loadBefore.c_str(),
              loadAfter.c_str());
  std::printf("Made with: %s   (relay: %s)\n", command.c_str(), relayPath.c_str());

  XFreePixmap(painter, desktop);
  XCloseDisplay(painter);
  return 0;
}
