// A private X server for tests and benchmarks: an Xvfb of a chosen size and depth on a display
// number of its own, with DISPLAY pointing at it while it runs, so that X11 tests need no display
// from outside.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qd::testing {

class XvfbServer {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    int depth = 24;
    std::vector<std::string> extraArguments;  // e.g. {"-extension", "MIT-SHM"}
  };

  // Starts Xvfb and waits until it accepts connections (at most 10 s), then sets DISPLAY.
  // Nothing when Xvfb cannot be started or refuses the options (say, an unsupported depth).
  static std::unique_ptr<XvfbServer> start(const Options& options);
  static std::unique_ptr<XvfbServer> start() { return start(Options{}); }

  ~XvfbServer();  // stops the server
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"
  std::string displayName() const;

  // Ends the server (its clients see their connections break) and waits for it to be gone.
  // DISPLAY still names it.
  void stop();
  // Starts it again on the same display number and with the same options, and sets DISPLAY.
  bool restart();

 private:
  XvfbServer(Options options, int display) : options_(std::move(options)), display_(display) {}
  bool launch();  // on display_

  Options options_;
  int display_;
  pid_t pid_ = -1;
};

}  // namespace qd::testing
