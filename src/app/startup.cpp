#include "app/startup.h"

#include "net/offload.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>

namespace qd::app {

namespace asio = boost::asio;

std::string announcedCode(const std::string& code) { return code.empty() ? "------" : code; }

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
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read, ec);
  return true;
}

asio::awaitable<void> announceStartup(std::string consoleURL, StartupSteps steps,
                                      asio::thread_pool& blocking) {
  std::string relay = co_await net::offload(blocking, steps.publicRelay);
  steps.startHelp(relay);

  auto limit = std::chrono::steady_clock::now() + steps.wait;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  console::HelpSnapshot last = steps.snapshot();
  while (std::chrono::steady_clock::now() < limit) {
    last = steps.snapshot();
    if (last.code.size() == 6 && last.code != "------") break;
    if (last.status.find("Could not") != std::string::npos) break;
    pause.expires_after(steps.step);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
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
