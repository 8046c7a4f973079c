// quarnell-desk: the program the person who needs help starts. No options, files or
// environment settings of its own: it binds the console, announces a code and serves.
#include "agent/help_session.h"
#include "app/desk_backend.h"
#include "app/startup.h"
#include "console/console_server.h"
#include "desktop/desktop.h"
#include "platform/console_output.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

int main() {
  namespace asio = boost::asio;
  // The start-up lines end in a line feed alone, on Windows too.
  qd::platform::writeStdoutAsBytes();
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  asio::thread_pool blocking(2);

  qd::agent::startProgramAgent(ioc.get_executor());
  qd::app::DeskBackend backend(qd::agent::programAgent());
  auto console = qd::console::ConsoleServer::listen(ioc.get_executor(), backend);
  if (!console) return 0;  // neither console port can be bound: end at once, silently

  qd::app::StartupSteps steps;
  steps.publicRelay = [&backend] { return backend.publicRelay(); };
  steps.startHelp = [&backend](std::string relay) { backend.startHelp(std::move(relay)); };
  steps.snapshot = [&backend] { return backend.snapshot(); };
  steps.showCode = qd::showCode;
  steps.openBrowser = qd::openBrowser;
  steps.executablePath = qd::executablePath;
  steps.out = &std::cout;
  asio::co_spawn(ioc, qd::app::announceStartup(console->url(), std::move(steps), blocking),
                 asio::detached);
  asio::co_spawn(ioc, console->serve(), [&](std::exception_ptr, boost::system::error_code) {
    ioc.stop();  // accepting failed for good: the program ends
  });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  // No shutdown step: the process ends here, whatever still runs on the blocking pool (a
  // message box, a relay page fetch).
  std::cout.flush();
  // _Exit rather than quick_exit: the same here (no at_quick_exit handlers), and every C++
  // library has it, mingw-w64's included.
  std::_Exit(0);
}
