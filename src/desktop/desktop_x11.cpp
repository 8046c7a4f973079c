#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/desktop.h"

extern char** environ;

namespace qd {
namespace {

bool holdsNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The program `name` as execvp would find it: the first executable regular file of that name
// in the folders of PATH (/bin:/usr/bin when PATH is unset). Empty entries, which name the
// current folder, are skipped: a program is never picked up from wherever the person happened
// to start this one.
std::optional<std::string> findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    if (!folder.empty()) {
      std::string candidate(folder);
      candidate += '/';
      candidate += name;
      struct stat info {};
      if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

// The argv array of `args`, NUL-terminated, pointing into `args`.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// A move-only owner of a file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// posix_spawn's file actions and attributes, destroyed on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// A file that holds `text`, read from its start; an empty owner when it cannot be made.
FileDescriptor textFile(std::string_view text) {
  FileDescriptor file(memfd_create("quarnell-message", MFD_CLOEXEC));
  if (file.get() < 0) return file;
  while (!text.empty()) {
    const ssize_t n = write(file.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return FileDescriptor();
    text.remove_prefix(std::size_t(n));
  }
  if (lseek(file.get(), 0, SEEK_SET) != 0) return FileDescriptor();
  return file;
}

// Starts `program` with `args` and waits until it has exited. Its stdin reads `input` (or
// /dev/null when -1), its stdout and stderr go to /dev/null, and it inherits no other file of
// ours: sockets of the console or the session must not stay open in a dialog. A thread of ours
// may block or ignore signals, so the child starts with none blocked and all at their defaults.
void runAndWait(const std::string& program, std::vector<std::string> args, int input) {
  SpawnSetup setup;
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(setup.actions(), input, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(setup.attributes(), &none);
  posix_spawnattr_setsigdefault(setup.attributes(), &all);
  posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = argvOf(args);
  pid_t child = -1;
  if (posix_spawn(&child, program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                  environ) != 0) {
    return;
  }
  // ECHILD (children reaped elsewhere, or SIGCHLD ignored) means it is gone as well.
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Pango markup, as zenity reads --text: the markup characters as entities, and the backslash
// doubled because zenity first undoes C escapes (\n, \t, \\) in the text.
std::string zenityMarkup(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The box's text with X11 line breaks.
std::string withLineFeeds(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The async-signal-safe steps of the browser's process between fork and exec: default
// dispositions and no blocked signals, a session of its own so that a Ctrl-C or a hang-up
// meant for this program does not close the browser, /dev/null for stdin, stdout and stderr,
// and none of our other files.
[[noreturn]] void execDetached(const char* program, char* const* argv, int maxFd) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(127);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (null != fd) dup2(null, fd);
  }
  if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < maxFd; ++fd) close(fd);
  }
  execve(program, argv, environ);
  _exit(127);
}

}  // namespace

void showCode(std::string_view code, std::string_view status) {
  const std::string text = withLineFeeds(codeBoxText(code, status));
  const std::string title(codeBoxTitle);
  if (holdsNul(text) || holdsNul(title)) return;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return;

  if (auto zenity = findOnPath("zenity")) {
    runAndWait(*zenity, {"zenity", "--info", "--title=" + title, "--text=" + zenityMarkup(text)},
               -1);
  } else if (auto kdialog = findOnPath("kdialog")) {
    runAndWait(*kdialog, {"kdialog", "--title", title, "--msgbox", text}, -1);
  } else if (auto xmessage = findOnPath("xmessage")) {
    // The text on stdin rather than as arguments, where the toolkit would look for options.
    FileDescriptor input = textFile(text);
    if (input.get() < 0) return;
    runAndWait(
        *xmessage,
        {"xmessage", "-title", title, "-center", "-buttons", "OK", "-default", "OK", "-file", "-"},
        input.get());
  }
}

void openBrowser(std::string_view url) {
  if (holdsNul(url)) return;
  const std::optional<std::string> program = findOnPath("xdg-open");
  if (!program) return;
  std::vector<std::string> args = {"xdg-open", std::string(url)};
  std::vector<char*> argv = argvOf(args);
  rlimit files{};
  const int maxFd =
      getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? int(files.rlim_cur) : 65536;

  // Two forks: the middle process exits at once and is reaped here, so the opener (which may
  // run as long as the browser does) belongs to init and never waits on us to be reaped.
  const pid_t middle = fork();
  if (middle < 0) return;
  if (middle == 0) {
    const pid_t opener = fork();
    if (opener == 0) execDetached(program->c_str(), argv.data(), maxFd);
    _exit(opener < 0 ? 1 : 0);
  }
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<std::filesystem::path> executablePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

}  // namespace qd
