// The message box and the browser opening on X11, with real processes: the real xmessage on a
// private Xvfb, and stand-in dialogs and xdg-open (small scripts on a PATH of the test's own)
// that record how they were started.
// GoogleTest before Xlib, whose macros (None, Bool) would clash with its names.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <X11/Xlib.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "platform/x11/x11_display.h"
#include "testing/xvfb_server.h"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::XvfbServer;

// A temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "qd-desktop-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }

  // An executable shell script `name` in the folder; $d in `body` is the folder.
  void script(const std::string& name, const std::string& body) const {
    const fs::path file = path_ / name;
    std::ofstream(file) << "#!/bin/sh\nPATH=/usr/bin:/bin\nd='" << path_.string() << "'\n" << body;
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

 private:
  fs::path path_;
};

// Sets an environment variable (or unsets it, for nullopt) while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The NUL-terminated strings that a recording script wrote with printf '%s\0'.
std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// State, parent and session of a process from /proc/<pid>/stat; nothing once it is gone.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  pid_t session = 0;
};
std::optional<ProcessStat> processStat(pid_t pid) {
  const auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name in parentheses may hold spaces; the fields after it do not.
  std::istringstream fields(text->substr(text->rfind(')') + 1));
  ProcessStat stat;
  pid_t group = 0;
  fields >> stat.state >> stat.parent >> group >> stat.session;
  if (!fields) return std::nullopt;
  return stat;
}

// Children of this process that have ended and not been reaped.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> zombies;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return zombies;
  while (dirent* entry = readdir(proc.get())) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    if (auto stat = processStat(pid); stat && stat->parent == getpid() && stat->state == 'Z') {
      zombies.push_back(pid);
    }
  }
  return zombies;
}

// The first window below the root whose WM_NAME is `name`; 0 when there is none.
Window findWindow(Display* display, Window under, const std::string& name) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, under, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* title = nullptr;
    if (XFetchName(display, children[i], &title) != 0 && title != nullptr) {
      if (title == name) found = children[i];
      XFree(title);
    }
    if (found == 0) found = findWindow(display, children[i], name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

const std::string boxText = "Your code is 123456\n\nKeep this program open.\nGive this code.";

// Each runs as the test's desktop: a private X server, with DISPLAY naming it.
class DesktopX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XvfbServer::start({640, 480, 24, {}}).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "Xvfb did not start"; }

  static XvfbServer* server_;
};
XvfbServer* DesktopX11Test::server_ = nullptr;

// A stand-in dialog `name` that records its arguments and its input, takes a moment, and
// leaves a mark when it is done.
void recordingDialog(const TempFolder& bin, const std::string& name) {
  bin.script(name, "cat > \"$d/" + name + ".input\"\nprintf '%s\\0' \"$@\" > \"$d/" + name +
                       ".args\"\nsleep 0.3\n: > \"$d/" + name + ".done\"\n");
}

TEST_F(DesktopX11Test, XmessageBoxStaysOpenUntilClosed) {
  // xmessage alone on PATH, behind a wrapper that notes what it is given.
  TempFolder bin;
  bin.script("xmessage",
             "echo $$ > \"$d/pid\"\ncat > \"$d/input\"\nprintf '%s\\0' \"$@\" > \"$d/args\"\n"
             "exec /usr/bin/xmessage \"$@\" < \"$d/input\"\n");
  ScopedEnv path("PATH", bin.path().string());

  std::atomic<bool> returned = false;
  std::thread caller([&] {
    showCode("123456", "Give this code.");
    returned = true;
  });
  // Whatever fails below, the box goes and the caller ends.
  struct EndBox {
    std::thread& caller;
    std::atomic<bool>& returned;
    fs::path pidFile;
    ~EndBox() {
      if (!returned) {
        if (auto pid = readFile(pidFile)) kill(std::atoi(pid->c_str()), SIGTERM);
      }
      caller.join();
    }
  } endBox{caller, returned, bin.path() / "pid"};

  X11Display display = X11Display::open();
  ASSERT_TRUE(display);
  Window box = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        return (box = findWindow(display.get(), DefaultRootWindow(display.get()),
                                 "Quarnell Desk")) != 0;
      },
      10s))
      << "no window titled Quarnell Desk";
  EXPECT_EQ(readFile(bin.path() / "input"), boxText);
  EXPECT_EQ(splitNul(readFile(bin.path() / "args").value_or("")),
            (std::vector<std::string>{"-title", "Quarnell Desk", "-center", "-buttons", "OK",
                                      "-default", "OK", "-file", "-"}));

  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned) << "showCode returned while the box was open";
  XKillClient(display.get(), box);
  XSync(display.get(), False);
  EXPECT_TRUE(waitFor([&] { return returned.load(); }, 10s)) << "showCode did not return";
}

struct DialogCase {
  std::vector<std::string> onPath;
  std::string used;
  std::vector<std::string> args;
  std::string input;
};

class ShowCodeDialogTest : public DesktopX11Test,
                           public ::testing::WithParamInterface<DialogCase> {};

// The first dialog program of zenity, kdialog, xmessage is used, with text that each shows
// as it is, and showCode waits until it has exited.
TEST_P(ShowCodeDialogTest, UsesTheFirstDialogAndWaitsForIt) {
  const DialogCase& c = GetParam();
  TempFolder bin;
  for (const std::string& name : c.onPath) recordingDialog(bin, name);
  ScopedEnv path("PATH", bin.path().string());

  showCode("12<3&4>", "a\\b \"q\" 'r'");

  EXPECT_TRUE(fs::exists(bin.path() / (c.used + ".done"))) << "returned before the dialog ended";
  EXPECT_EQ(splitNul(readFile(bin.path() / (c.used + ".args")).value_or("")), c.args);
  EXPECT_EQ(readFile(bin.path() / (c.used + ".input")), c.input);
  for (const std::string& name : c.onPath) {
    if (name != c.used) {
      EXPECT_FALSE(fs::exists(bin.path() / (name + ".args"))) << name;
    }
  }
}

const std::string rawText = "Your code is 12<3&4>\n\nKeep this program open.\na\\b \"q\" 'r'";

INSTANTIATE_TEST_SUITE_P(
    Choices, ShowCodeDialogTest,
    ::testing::Values(
        DialogCase{{"zenity", "kdialog", "xmessage"},
                   "zenity",
                   {"--info", "--title=Quarnell Desk",
                    "--text=Your code is 12&lt;3&amp;4&gt;\n\nKeep this program open.\na\\\\b "
                    "\"q\" 'r'"},
                   ""},
        DialogCase{{"kdialog", "xmessage"},
                   "kdialog",
                   {"--title", "Quarnell Desk", "--msgbox", rawText},
                   ""},
        DialogCase{{"xmessage"},
                   "xmessage",
                   {"-title", "Quarnell Desk", "-center", "-buttons", "OK", "-default", "OK",
                    "-file", "-"},
                   rawText}),
    [](const auto& info) { return info.param.used; });

struct NoBoxCase {
  std::string name;
  enum { unset, empty, server } display;
  std::string code;
  std::string status;
  bool dialogsOnPath;
};

class NoBoxTest : public DesktopX11Test, public ::testing::WithParamInterface<NoBoxCase> {};

TEST_P(NoBoxTest, ReturnsAtOnceWithoutADialog) {
  const NoBoxCase& c = GetParam();
  TempFolder bin;
  if (c.dialogsOnPath) {
    for (const char* name : {"zenity", "kdialog", "xmessage"}) recordingDialog(bin, name);
  }
  ScopedEnv path("PATH", bin.path().string());
  ScopedEnv display("DISPLAY", c.display == NoBoxCase::unset   ? std::nullopt
                               : c.display == NoBoxCase::empty ? std::optional<std::string>("")
                                                               : server_->displayName());

  const auto start = std::chrono::steady_clock::now();
  showCode(c.code, c.status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  std::this_thread::sleep_for(300ms);
  for (const char* name : {"zenity", "kdialog", "xmessage"}) {
    EXPECT_FALSE(fs::exists(bin.path() / (std::string(name) + ".args"))) << name << " started";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoBoxTest,
    ::testing::Values(NoBoxCase{"NoDisplay", NoBoxCase::unset, "123456", "ok", true},
                      NoBoxCase{"EmptyDisplay", NoBoxCase::empty, "123456", "ok", true},
                      NoBoxCase{"NulInCode", NoBoxCase::server,
                                std::string("12\0"
                                            "456",
                                            6),
                                "ok", true},
                      NoBoxCase{"NulInStatus", NoBoxCase::server, "123456", std::string("o\0k", 3),
                                true},
                      NoBoxCase{"NoDialogProgram", NoBoxCase::server, "123456", "ok", false}),
    [](const auto& info) { return info.param.name; });

// A stand-in xdg-open that records its arguments, its standard files and its id, then stays
// until the test lets it go (at most 10 s).
void recordingOpener(const TempFolder& bin) {
  bin.script("xdg-open",
             "echo $$ > \"$d/pid\"\n"
             // Read in subshells: the shell itself would hold the redirection to the file.
             "printf '%s\\n' \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
             "\"$(readlink /proc/$$/fd/2)\" > \"$d/fds\"\n"
             "printf '%s\\0' \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args\"\n"
             "i=0\n"
             "while [ ! -e \"$d/release\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n");
}

class OpenBrowserTest : public ::testing::TestWithParam<std::string> {};

TEST_P(OpenBrowserTest, HandsTheURLWholeToXdgOpenWithoutWaiting) {
  const std::string url = GetParam();
  TempFolder bin;
  recordingOpener(bin);
  ScopedEnv path("PATH", bin.path().string());

  const auto start = std::chrono::steady_clock::now();
  openBrowser(url);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "waited for xdg-open";
  ASSERT_TRUE(waitFor([&] { return fs::exists(bin.path() / "args"); }, 10s)) << "not started";
  EXPECT_FALSE(fs::exists(bin.path() / "release"));

  EXPECT_EQ(splitNul(*readFile(bin.path() / "args")), (std::vector<std::string>{url}));
  EXPECT_EQ(readFile(bin.path() / "fds"), "/dev/null\n/dev/null\n/dev/null\n");
  const pid_t opener = std::atoi(readFile(bin.path() / "pid").value_or("0").c_str());
  ASSERT_GT(opener, 0);
  const std::optional<ProcessStat> stat = processStat(opener);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->session, opener) << "not in a session of its own";

  // Once it has ended, nothing of it is left for this process to reap.
  std::ofstream(bin.path() / "release").flush();
  ASSERT_TRUE(waitFor(
      [&] {
        auto s = processStat(opener);
        return !s || s->state == 'Z';
      },
      10s));
  EXPECT_TRUE(waitFor([] { return zombieChildren().empty(); }, 5s)) << "a zombie stays";
}

INSTANTIATE_TEST_SUITE_P(URLs, OpenBrowserTest,
                         ::testing::Values("http://127.0.0.1:8770/", "http://h/a b \"c\" 'd' \\e",
                                           "http://h/?x=1&y=2;touch pwned|cat>out",
                                           "$(touch pwned) `id` * ~", "--help\nsecond line"));

struct NoOpenCase {
  std::string name;
  std::string url;
  bool onPath;  // the stand-in on PATH; otherwise only in the current folder
};

class NoOpenTest : public ::testing::TestWithParam<NoOpenCase> {};

TEST_P(NoOpenTest, StartsNothing) {
  const NoOpenCase& c = GetParam();
  TempFolder bin;
  TempFolder empty;
  recordingOpener(bin);
  const fs::path here = fs::current_path();
  fs::current_path(bin.path());
  // An empty entry names the current folder for the shell, but not for us.
  ScopedEnv path("PATH", c.onPath ? bin.path().string() : ":" + empty.path().string() + ":");

  const auto start = std::chrono::steady_clock::now();
  openBrowser(c.url);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  std::this_thread::sleep_for(300ms);
  fs::current_path(here);
  EXPECT_FALSE(fs::exists(bin.path() / "pid")) << "xdg-open started";
}

INSTANTIATE_TEST_SUITE_P(Cases, NoOpenTest,
                         ::testing::Values(NoOpenCase{"NulInURL", std::string("http://h/\0x", 11),
                                                      true},
                                           NoOpenCase{"OnlyInCurrentFolder", "http://h/", false}),
                         [](const auto& info) { return info.param.name; });

TEST(ExecutablePathTest, NamesTheRunningProgram) {
  const std::optional<fs::path> path = executablePath();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "desktop_x11_test");
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

}  // namespace
}  // namespace qd
