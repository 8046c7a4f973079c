// The frame stream over the real X11 capture on a private Xvfb: the help session, the real
// relay on loopback and a technician connection. A still screen goes out once a second without
// a capture in between (with DAMAGE) or without an encode (without it), a drawing shows at the
// next tick, and a technician who joins has the screen within a tick.
#include "agent/help_session.h"
#include "files/inbox.h"
#include "relay/relay.h"
#include "screen/capture.h"
#include "testing/recording_input_sink.h"
#include "testing/ws_test_client.h"
#include "testing/xvfb_server.h"
#include "wire/messages.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

namespace qd::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qd::testing::WsTestClient;
using Clock = std::chrono::steady_clock;

// The system's screen, with its captures counted.
class CountedScreen final : public ScreenSource {
 public:
  Result<ScreenShot> captureScreen(int maxWidth) override {
    ++captures;
    return inner_->captureScreen(maxWidth);
  }
  ScreenChange changeSinceLastCapture() override {
    ++questions;
    return inner_->changeSinceLastCapture();
  }
  bool waitForChange(Clock::time_point until) override { return inner_->waitForChange(until); }
  void wakeWaiter() override { inner_->wakeWaiter(); }

  std::atomic<int> captures{0};
  std::atomic<int> questions{0};  // changeSinceLastCapture calls

 private:
  std::unique_ptr<ScreenSource> inner_ = makeSystemScreenSource();
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The next frame within `limit`; "" when none came.
std::string nextFrame(WsTestClient& tech, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) return "";
    auto m = tech.next(left);
    if (!m) return "";
    if (m->binary) return m->data;
  }
}

// A rectangle of one colour on the root window, drawn from a connection of the test's own.
void fill(int x, int y, int w, int h, unsigned long colour) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, colour);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, unsigned(w), unsigned(h));
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

struct ServerKind {
  const char* name;
  std::vector<std::string> arguments;
  bool damage;
};

class AgentOnXvfb : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server_ = qd::testing::XvfbServer::start({1280, 720, 24, GetParam().arguments});
    ASSERT_TRUE(server_);
    fill(0, 0, 1280, 720, 0x204060);
    boost::system::error_code ec;
    relay_ = relay::RelayServer::listen(ioc_.get_executor(), "127.0.0.1:0", {}, ec);
    ASSERT_TRUE(relay_) << ec.message();
    asio::co_spawn(ioc_, relay_->serve(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    screen_ = std::make_unique<CountedScreen>();
    AgentOptions options;
    options.relayPort = relay_->localEndpoint().port();
    options.unchangedFramePeriod = unchangedFramePeriod_;
    agent_ =
        std::make_unique<HelpAgent>(state_, ioc_.get_executor(), *screen_, input_, inbox_, options);
  }

  void TearDown() override {
    if (agent_) {
      agent_->stopHelp();
      EXPECT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
    }
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    agent_.reset();
  }

  std::string startWithCode() {
    agent_->startHelp("ws://127.0.0.1:" + std::to_string(relay_->localEndpoint().port()) + "/");
    EXPECT_TRUE(eventually([&] { return state_.view().status == kGiveCode; }));
    return state_.currentCode();
  }

  std::unique_ptr<WsTestClient> joinTech(const std::string& code) {
    auto t = WsTestClient::connect(relay_->localEndpoint().port());
    EXPECT_TRUE(t);
    if (!t) return nullptr;
    t->sendText("{\"role\":\"tech\",\"code\":\"" + code + "\"}");
    for (;;) {
      auto m = t->next();
      EXPECT_TRUE(m) << "no ok";
      if (!m || !m->binary) return t;
    }
  }

  std::chrono::milliseconds unchangedFramePeriod_ = 1s;
  std::unique_ptr<qd::testing::XvfbServer> server_;
  helpState state_;
  std::unique_ptr<CountedScreen> screen_;
  qd::testing::RecordingInputSink input_;
  files::Inbox inbox_{[](std::string_view) {}};
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<relay::RelayServer> relay_;
  std::unique_ptr<HelpAgent> agent_;
};

TEST_P(AgentOnXvfb, AStillScreenOnceASecondADrawingAtTheNextTickAJoinAtOnce) {
  const std::string code = startWithCode();
  auto tech = joinTech(code);
  ASSERT_TRUE(tech);
  const std::string first = nextFrame(*tech, 2s);
  ASSERT_FALSE(first.empty());

  // Still: the same JPEG about once a second.
  const int capturesBefore = screen_->captures;
  const int questionsBefore = screen_->questions;
  int frames = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < 2500ms) {
    const std::string frame = nextFrame(*tech, 2500ms);
    if (frame.empty()) break;
    EXPECT_EQ(frame, first);
    ++frames;
  }
  EXPECT_GE(frames, 2);
  EXPECT_LE(frames, 3);
  if (GetParam().damage) {
    EXPECT_EQ(screen_->captures, capturesBefore) << "captured a screen that did not change";
    // The source sleeps until a change or the resend: asked after each frame and at its
    // resend (twice a frame), not at every tick (about 12 times in 2.5 s).
    EXPECT_LE(screen_->questions - questionsBefore, 2 * frames + 2);
  } else {
    EXPECT_GE(screen_->captures, capturesBefore + 5) << "without DAMAGE every tick captures";
  }

  // A drawing shows at the next tick.
  fill(400, 200, 300, 200, 0xf0c020);
  const auto drawnAt = Clock::now();
  std::string changed = nextFrame(*tech, 2s);
  while (changed == first) changed = nextFrame(*tech, 2s);  // a resend already on its way
  ASSERT_FALSE(changed.empty());
  EXPECT_LT(Clock::now() - drawnAt, 900ms);

  // A technician who joins the still screen has it within a tick, not at the next resend.
  std::this_thread::sleep_for(300ms);
  auto second = joinTech(code);
  ASSERT_TRUE(second);
  const auto joinedAt = Clock::now();
  EXPECT_EQ(nextFrame(*second, 2s), changed);
  EXPECT_LT(Clock::now() - joinedAt, 900ms);
}

// With a resend only every 30 s, only the join itself can bring the second technician a frame:
// it wakes the source's wait for a change.
class AgentOnXvfbResendingSeldom : public AgentOnXvfb {
 protected:
  void SetUp() override {
    unchangedFramePeriod_ = 30s;
    AgentOnXvfb::SetUp();
  }
};

TEST_P(AgentOnXvfbResendingSeldom, AJoinWakesAStillScreensWait) {
  const std::string code = startWithCode();
  auto tech = joinTech(code);
  ASSERT_TRUE(tech);
  const std::string first = nextFrame(*tech, 2s);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(nextFrame(*tech, 1500ms), "") << "a still screen, long before its resend";

  auto second = joinTech(code);
  ASSERT_TRUE(second);
  const auto joinedAt = Clock::now();
  EXPECT_EQ(nextFrame(*second, 2s), first);
  EXPECT_LT(Clock::now() - joinedAt, 900ms);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, AgentOnXvfbResendingSeldom,
    ::testing::Values(ServerKind{"WithDamage", {}, true},
                      ServerKind{"WithoutDamage", {"-extension", "DAMAGE"}, false}),
    [](const ::testing::TestParamInfo<ServerKind>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Servers, AgentOnXvfb,
    ::testing::Values(ServerKind{"WithDamage", {}, true},
                      ServerKind{"WithoutDamage", {"-extension", "DAMAGE"}, false}),
    [](const ::testing::TestParamInfo<ServerKind>& info) { return info.param.name; });

}  // namespace
}  // namespace qd::agent
