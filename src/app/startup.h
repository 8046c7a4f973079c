// The start-up announcement: begin a help session at once, wait a few seconds for its code,
// announce the code (three console lines, a text file beside the executable, a message box)
// and then open the console page in the browser.
#pragma once

#include "console/console_backend.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace qd::app {

// The steps the announcement takes, so tests can watch them.
struct StartupSteps {
  std::function<std::string()> publicRelay;  // blocking: run on the pool
  std::function<void(std::string relayURL)> startHelp;
  std::function<console::HelpSnapshot()> snapshot;                               // must not block
  std::function<void(std::string_view code, std::string_view status)> showCode;  // blocking
  std::function<void(std::string_view url)> openBrowser;
  std::function<std::optional<std::filesystem::path>()> executablePath;
  std::ostream* out = nullptr;
  std::chrono::steady_clock::duration wait = std::chrono::seconds(8);
  std::chrono::steady_clock::duration step = std::chrono::milliseconds(200);
};

// The code that the three announcements carry: the code, kNoCode when it is empty.
std::string announcedCode(const std::string& code);

// Writes "QuarnellDesk-code.txt" (the code and a line feed, mode 0644) into `folder`;
// false when it cannot be written.
bool writeCodeFile(const std::filesystem::path& folder, std::string_view code);

// The start-up task. Blocking steps run on `blocking`, so the I/O threads never wait.
boost::asio::awaitable<void> announceStartup(std::string consoleURL, StartupSteps steps,
                                             boost::asio::thread_pool& blocking);

}  // namespace qd::app
