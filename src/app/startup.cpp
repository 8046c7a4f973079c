#include "app/startup.h"

#include "console/help_wait.h"
#include "net/offload.h"

#include <fstream>

namespace qd::app {

namespace asio = boost::asio;

std::string announcedCode(const std::string& code) {
  return code.empty() ? std::string(kNoCode) : code;
}

bool writeCodeFile(const std::filesystem::path& folder, std::string_view code) {
  namespace fs = std::filesystem;
  auto path = folder / "QuarnellDesk-code.txt";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << code << '\n';
    file.close();
    if (!file) return false;
  }
  std::error_code ec;
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  return true;
}

asio::awaitable<void> announceStartup(std::string consoleURL, StartupSteps steps,
                                      asio::thread_pool& blocking) {
  std::string relay = co_await net::offload(blocking, steps.publicRelay);
  steps.startHelp(relay);

  const console::HelpSnapshot last = co_await console::waitForCode(
      steps.snapshot, std::chrono::steady_clock::now() + steps.wait, steps.step);
  std::string code = announcedCode(last.code);

  if (steps.out) {
    *steps.out << "Quarnell Desk\nCode: " << code << "\nKeep this window open.\n";
    steps.out->flush();
  }
  if (auto exe = steps.executablePath()) writeCodeFile(exe->parent_path(), code);
  co_await net::offload(blocking, [&] {
    steps.showCode(code, last.status);
    return 0;
  });
  steps.openBrowser(consoleURL);
}

}  // namespace qd::app
