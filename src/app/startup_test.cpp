#include "app/startup.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>

namespace qd::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Run {
  std::string out, codeFile;
  std::vector<std::string>
      events;  // in order: "start <relay>", "box <code>|<status>", "open <url>"
};

// Runs the announcement with a help state that answers `script(readings)`.
Run announce(std::function<console::HelpSnapshot(int reading)> script, bool folderExists = true) {
  Run run;
  auto folder = fs::temp_directory_path() / ("qd-startup-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ostringstream out;
  int readings = 0;
  StartupSteps steps;
  steps.publicRelay = [] { return std::string("ws://relay.example:8765"); };
  steps.startHelp = [&](std::string relay) { run.events.push_back("start " + relay); };
  steps.snapshot = [&] { return script(readings++); };
  steps.showCode = [&](std::string_view code, std::string_view status) {
    run.events.push_back("box " + std::string(code) + "|" + std::string(status));
  };
  steps.openBrowser = [&](std::string_view url) {
    run.events.push_back("open " + std::string(url));
  };
  steps.executablePath = [&] {
    return std::optional<fs::path>(folderExists ? folder / "quarnell-desk"
                                                : folder / "gone" / "quarnell-desk");
  };
  steps.out = &out;
  steps.wait = 600ms;
  steps.step = 20ms;
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(1);
  auto done = boost::asio::co_spawn(ioc, announceStartup("http://127.0.0.1:8770", steps, pool),
                                    boost::asio::use_future);
  ioc.run();
  done.get();
  run.out = out.str();
  std::ifstream file(folder / "QuarnellDesk-code.txt", std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  run.codeFile = content.str();
  fs::remove_all(folder);
  return run;
}

TEST(AnnounceStartup, CodeArrives) {
  auto run = announce([](int reading) {
    return reading < 3
               ? console::HelpSnapshot{"", "Connecting...", HelpPhase::connecting}
               : console::HelpSnapshot{
                     "314159", "Give this code to Quarnell support. It works from any city.",
                     HelpPhase::waitingForTechnician};
  });
  EXPECT_EQ(run.out, "Quarnell Desk\nCode: 314159\nKeep this window open.\n");
  EXPECT_EQ(run.codeFile, "314159\n");
  EXPECT_EQ(run.events,
            (std::vector<std::string>{
                "start ws://relay.example:8765",
                "box 314159|Give this code to Quarnell support. It works from any city.",
                "open http://127.0.0.1:8770"}));
}

TEST(AnnounceStartup, FailureAndTimeLimitAnnouncePlaceholder) {
  auto failed = announce([](int) {
    return console::HelpSnapshot{"------", "Could not connect. Press Start again.",
                                 HelpPhase::failed};
  });
  EXPECT_EQ(failed.out, "Quarnell Desk\nCode: ------\nKeep this window open.\n");
  EXPECT_EQ(failed.codeFile, "------\n");
  EXPECT_EQ(failed.events[1], "box ------|Could not connect. Press Start again.");

  auto slow = announce([](int) {
    return console::HelpSnapshot{"", "Connecting...", HelpPhase::connecting};
  });
  EXPECT_EQ(slow.events[1], "box ------|Connecting...");
}

TEST(AnnounceStartup, UnwritableFolderStillAnnounces) {
  auto run = announce(
      [](int) {
        return console::HelpSnapshot{"271828", "ok", HelpPhase::waitingForTechnician};
      },
      false);
  EXPECT_EQ(run.codeFile, "");
  EXPECT_EQ(run.events.size(), 3u);
}

}  // namespace
}  // namespace qd::app
