#include "testing/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

namespace qd::testing {
namespace {

// Reads the line that Xvfb writes to its -displayfd when it is ready; -1 on timeout or end.
int readDisplayNumber(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return -1;
    line.append(buf, std::size_t(n));
  }
  return std::atoi(line.c_str());
}

// Display numbers come from a block of 64 that depends on the process id, not from the lowest
// free one: when a test stops its server to see a display go away, a server started meanwhile by
// a test in another process must not take that number, or the "lost" display would answer.
int nextCandidateDisplay() {
  static std::atomic<int> counter{0};
  const int base = 64 + int(getpid() % 900) * 64;
  return base + counter.fetch_add(1) % 64;
}

}  // namespace

std::string XvfbServer::displayName() const {
  std::string name = ":";
  name += std::to_string(display_);
  return name;
}

std::unique_ptr<XvfbServer> XvfbServer::start(const Options& options) {
  std::unique_ptr<XvfbServer> server(new XvfbServer(options, -1));
  // A number in use makes Xvfb exit at once; so do options that it refuses, hence the bound.
  for (int attempt = 0; attempt < 8; ++attempt) {
    server->display_ = nextCandidateDisplay();
    if (server->launch()) return server;
  }
  return nullptr;
}

bool XvfbServer::launch() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = {"Xvfb", displayName()};
  std::string geometry = std::to_string(options_.width);
  geometry += 'x';
  geometry += std::to_string(options_.height);
  geometry += 'x';
  geometry += std::to_string(options_.depth);
  for (std::string a :
       {std::string("-displayfd"), std::to_string(fds[1]), std::string("-screen"), std::string("0"),
        geometry, std::string("-nolisten"), std::string("tcp"), std::string("-noreset")}) {
    args.push_back(std::move(a));
  }
  args.insert(args.end(), options_.extraArguments.begin(), options_.extraArguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // The child: keep the write end open across exec, silence the server's log.
    fcntl(fds[1], F_SETFD, 0);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  pid_ = pid;
  int number = readDisplayNumber(fds[0], std::chrono::seconds(10));
  close(fds[0]);
  if (number != display_) {
    stop();
    return false;
  }
  setenv("DISPLAY", displayName().c_str(), 1);
  return true;
}

void XvfbServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool XvfbServer::restart() {
  stop();
  // A few tries cover the moment that the old server's lock file outlives it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (launch()) return true;
    usleep(100 * 1000);
  }
  return false;
}

XvfbServer::~XvfbServer() {
  stop();
}

}  // namespace qd::testing
