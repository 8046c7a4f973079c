// The help session over real loopback sockets: the real relay (or a stand-in where the test
// needs replies the relay never sends), a technician connection, the test screen and a
// recording input sink. What is checked is what the person and the technician see: the help
// state's code and status texts, the frames, and the input that reaches the desktop.
#include "agent/help_session.h"
#include "agent_fake_relay.h"
#include "files/inbox.h"
#include "relay/relay.h"
#include "testing/recording_input_sink.h"
#include "testing/test_screen_source.h"
#include "testing/ws_test_client.h"
#include "wire/base64.h"
#include "wire/json_read.h"
#include "wire/messages.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace qd::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qd::testing::FakeRelay;
using qd::testing::InputCall;
using qd::testing::PointerMove;
using qd::testing::WsTestClient;

InputCall mouseAt(std::int64_t x, std::int64_t y, MouseButton button = MouseButton::left,
                  ButtonAction action = ButtonAction::click) {
  return MouseEvent{{x, y}, button, action};
}
InputCall typed(KeyIdentity key, Modifiers modifiers = {}) {
  return KeyEvent{key, modifiers};
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool isJpeg(const std::string& b) {
  return b.size() > 4 && static_cast<unsigned char>(b[0]) == 0xFF &&
         static_cast<unsigned char>(b[1]) == 0xD8 &&
         static_cast<unsigned char>(b[b.size() - 2]) == 0xFF &&
         static_cast<unsigned char>(b[b.size() - 1]) == 0xD9;
}

// A port on which nothing listens (bound for a moment, then released).
std::uint16_t freePort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class AgentSession : public ::testing::Test {
 protected:
  void SetUp() override {
    boost::system::error_code ec;
    relay_ = relay::RelayServer::listen(ioc_.get_executor(), "127.0.0.1:0", {}, ec);
    ASSERT_TRUE(relay_) << ec.message();
    relayPort_ = relay_->localEndpoint().port();
    asio::co_spawn(ioc_, relay_->serve(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    AgentOptions options;
    options.relayPort = relayPort_;  // the local relay is found at the first probe
    options.fileSweepPeriod = 50ms;
    makeAgent(options);
  }

  void makeAgent(AgentOptions options) {
    agent_ = std::make_unique<HelpAgent>(state_, ioc_.get_executor(), screen_, input_, inbox_,
                                         std::move(options));
  }

  void TearDown() override {
    if (agent_) {
      agent_->stopHelp();
      EXPECT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }))
          << "session tasks still running after Stop";
    }
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    agent_.reset();
  }

  std::string relayURL() const { return "ws://127.0.0.1:" + std::to_string(relayPort_) + "/"; }

  HelpView view() const { return state_.view(); }

  std::pair<std::int64_t, std::int64_t> captureSize() const {
    std::lock_guard lock(state_.mu);
    return {state_.width, state_.height};
  }

  // Starts a session on the real relay and waits for its code.
  std::string startWithCode() {
    agent_->startHelp(relayURL());
    EXPECT_TRUE(eventually([&] { return view().status == kGiveCode; })) << view().status;
    return state_.currentCode();
  }

  // A technician joined to `code`, past its "ok".
  std::unique_ptr<WsTestClient> joinTech(const std::string& code) {
    auto t = WsTestClient::connect(relayPort_);
    EXPECT_TRUE(t);
    if (!t) return nullptr;
    t->sendText("{\"role\":\"tech\",\"code\":\"" + code + "\"}");
    for (;;) {
      auto m = t->next();
      EXPECT_TRUE(m) << "no ok";
      if (!m) return t;
      if (!m->binary) {
        EXPECT_EQ(m->data, wire::peerNotice("ok"));
        return t;
      }
    }
  }

  // The next text message, frames skipped; "" when none comes.
  static std::string nextText(WsTestClient& c) {
    for (;;) {
      auto m = c.next();
      if (!m) return "";
      if (!m->binary) return m->data;
    }
  }

  helpState state_;
  qd::testing::TestScreenSource screen_{1920, 1080};
  qd::testing::RecordingInputSink input_;
  // Called with each file status text before the agent shows it, when a test sets it.
  std::function<void(std::string_view)> fileStatusGate_;
  // A transfer goes quiet here after a second rather than a minute.
  files::Inbox inbox_{[this](std::string_view text) {
                        if (fileStatusGate_) fileStatusGate_(text);
                        agent_->reportFileStatus(text);
                      },
                      files::InboxOptions{.idleLimit = 1s}};
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<relay::RelayServer> relay_;
  std::uint16_t relayPort_ = 0;
  std::unique_ptr<HelpAgent> agent_;
};

TEST_F(AgentSession, CodeThenPeerNoticesKeepTheCode) {
  std::string code = startWithCode();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  EXPECT_TRUE(view().running);

  auto tech = joinTech(code);
  ASSERT_TRUE(eventually([&] { return view().status == kSupportJoined; })) << view().status;
  EXPECT_EQ(state_.currentCode(), code);

  tech->drop();
  ASSERT_TRUE(eventually([&] { return view().status == kSupportLeft; })) << view().status;
  EXPECT_EQ(state_.currentCode(), code);
  EXPECT_TRUE(view().running);

  // The code stays good: a technician can join again.
  auto again = joinTech(code);
  EXPECT_TRUE(eventually([&] { return view().status == kSupportJoined; })) << view().status;
}

TEST_F(AgentSession, FramesAreWholeJpegsAtFivePerSecondAtMost) {
  std::string code = startWithCode();
  auto tech = joinTech(code);
  // Frames keep coming, however slow the machine (sanitizers): at least three, each whole.
  // One tick each 200 ms bounds them from above: ten in two seconds, one more for a tick held
  // over, one for a frame that waited in the socket when the count began.
  auto start = std::chrono::steady_clock::now();
  int frames = 0, inFirstTwoSeconds = 0;
  while (frames < 3 || std::chrono::steady_clock::now() - start < 2s) {
    auto m = tech->next(10s);
    ASSERT_TRUE(m) << "the stream stopped";
    if (!m->binary) continue;
    EXPECT_TRUE(isJpeg(m->data)) << "frame " << frames << " of " << m->data.size() << " bytes";
    ++frames;
    if (std::chrono::steady_clock::now() - start < 2s) ++inFirstTwoSeconds;
  }
  EXPECT_LE(inFirstTwoSeconds, 12);
  EXPECT_EQ(captureSize(), (std::pair<std::int64_t, std::int64_t>(1920, 1080)));
}

// The next frame within `limit`; "" when none came.
std::string nextFrame(WsTestClient& tech, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return "";
    auto m = tech.next(left);
    if (!m) return "";
    if (m->binary) return m->data;
  }
}

// A still screen goes out once a second, the same JPEG each time: without a capture between
// when the source knows nothing changed, without an encode when it cannot tell (the captured
// picture equals the last). A change shows at the next tick.
TEST_F(AgentSession, AStillScreenIsSentOnceASecondAndAChangeAtTheNextTick) {
  using Knows = qd::testing::TestScreenSource::Knows;
  screen_.setStill(true);
  for (Knows knows : {Knows::changes, Knows::nothing}) {
    SCOPED_TRACE(knows == Knows::changes ? "the source knows" : "the source cannot tell");
    screen_.setKnows(knows);
    auto tech = joinTech(startWithCode());
    const std::string first = nextFrame(*tech, 2s);
    ASSERT_TRUE(isJpeg(first));
    const std::uint64_t capturesBefore = screen_.captures();
    const auto start = std::chrono::steady_clock::now();
    int resent = 0;
    while (std::chrono::steady_clock::now() - start < 2500ms) {
      const std::string frame = nextFrame(*tech, 2500ms);
      if (frame.empty()) break;
      EXPECT_EQ(frame, first) << "an unchanged screen gives the same JPEG";
      ++resent;
    }
    EXPECT_GE(resent, 2);
    EXPECT_LE(resent, 3);
    if (knows == Knows::changes) {
      EXPECT_EQ(screen_.captures(), capturesBefore) << "captured while nothing changed";
    } else {
      EXPECT_GE(screen_.captures(), capturesBefore + 5) << "the compare needs captures";
    }

    screen_.change();
    const auto changedAt = std::chrono::steady_clock::now();
    std::string next = nextFrame(*tech, 2s);
    while (next == first) next = nextFrame(*tech, 2s);  // a resend already on its way
    EXPECT_TRUE(isJpeg(next));
    EXPECT_LT(std::chrono::steady_clock::now() - changedAt, 900ms) << "not at the next tick";
    agent_->stopHelp();
    ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
  }
}

// A technician who joins a still session has its screen within a tick, not at the next resend.
TEST_F(AgentSession, ATechnicianJoiningAStillScreenGetsAFrameAtOnce) {
  AgentOptions options;
  options.relayPort = relayPort_;
  options.unchangedFramePeriod = 30s;
  makeAgent(options);
  screen_.setStill(true);
  const std::string code = startWithCode();
  for (int i = 0; i < 3; ++i) {
    auto tech = joinTech(code);  // replaces the one before
    const auto joinedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(isJpeg(nextFrame(*tech, 2s))) << "technician " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - joinedAt, 900ms) << "technician " << i;
    EXPECT_EQ(nextFrame(*tech, 600ms), "") << "resent before its period";
  }
}

// The benchmark's way: every tick a new capture, encode and send, changed or not.
TEST_F(AgentSession, EveryTickSendsEachTickWhateverChanged) {
  AgentOptions options;
  options.relayPort = relayPort_;
  options.frameSending = AgentOptions::FrameSending::everyTick;
  makeAgent(options);
  screen_.setStill(true);
  auto tech = joinTech(startWithCode());
  int frames = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1500ms)
    frames += !nextFrame(*tech, 1500ms).empty();
  EXPECT_GE(frames, 4);
}

TEST_F(AgentSession, ControlMessagesReachTheDesktop) {
  std::string code = startWithCode();
  auto tech = joinTech(code);
  ASSERT_TRUE(eventually([&] { return captureSize().first == 1920; }));

  const char* messages[] = {
      R"({"type":"mouse","x":0.5,"y":0.25,"button":"left","action":"click"})",
      R"({"type":"mouse","x":0.9999,"y":0.9999,"button":"right","action":"down"})",
      R"({"type":"mouse","x":"0.5","y":0.5})",
      R"({"type":"mouse"})",
      R"({"type":"key","key":"enter","special":true})",
      R"({"type":"key","key":"enter","special":"true"})",
      R"({"type":"key","key":"F5","special":true})",
      R"({"type":"key","key":"a"})",
      // Ignored: not an object, no type, another type, a notice the agent does not act on.
      R"(not json)",
      R"([1,2])",
      R"({"x":0.5})",
      R"({"type":"scroll","x":0.5})",
      R"({"type":"peer","status":"ok"})",
      R"({"type":"key","key":"z","special":false})",
  };
  for (const char* m : messages) ASSERT_TRUE(tech->sendText(m));
  ASSERT_TRUE(tech->sendBinary(R"({"type":"key","key":"q"})"));
  // Messages are carried out in order: once this one is, every one before it has been.
  ASSERT_TRUE(tech->sendText(R"({"type":"key","key":"!"})"));
  ASSERT_TRUE(input_.waitForCalls(9, 20s));

  std::vector<InputCall> expected = {
      mouseAt(960, 270),
      mouseAt(1919, 1079, MouseButton::right, ButtonAction::press),
      mouseAt(0, 540),
      mouseAt(0, 0),
      typed(SpecialKey::enter),
      typed(U'e'),  // "special" not the boolean true: the first character of "enter"
      // "F5" names no key: nothing reaches the desktop.
      typed(U'a'),
      typed(U'z'),
      typed(U'!'),
  };
  EXPECT_EQ(input_.calls(), expected);
  EXPECT_EQ(view().status, kSupportJoined) << "the \"ok\" notice changed the status";

  // A file message goes to the inbox, whose status text keeps the code.
  ASSERT_TRUE(tech->sendText(R"({"type":"file-begin","id":"bad id!","name":"a.txt","size":1})"));
  EXPECT_TRUE(eventually([&] {
    return view().status == "File was not saved. It is too large or the name is not allowed.";
  })) << view().status;
  EXPECT_EQ(state_.currentCode(), code);
}

// Our viewer's own kinds, through the real relay: a drag's path, the wheel, shortcuts and the
// new special keys reach the desktop in order; the keep-alive and what names nothing do not.
TEST_F(AgentSession, PointerWheelShortcutAndKeepAliveMessages) {
  std::string code = startWithCode();
  auto tech = joinTech(code);
  ASSERT_TRUE(eventually([&] { return captureSize().first == 1920; }));

  const char* messages[] = {
      R"({"type":"pointer","x":0.25,"y":0.5})",
      R"({"type":"mouse","x":0.25,"y":0.5,"button":"left","action":"down"})",
      R"({"type":"keepalive"})",
      R"({"type":"pointer","x":0.5,"y":0.5,"button":"right","action":"up"})",
      R"({"type":"mouse","x":0.75,"y":0.5,"button":"left","action":"up"})",
      R"({"type":"wheel","x":0.5,"y":0.25,"dx":0,"dy":3})",
      R"({"type":"wheel","x":0,"y":0,"dx":-2.7,"dy":-1e9})",
      R"({"type":"wheel","x":0.5,"y":0.5,"dx":0.5,"dy":0})",
      R"({"type":"shortcut","key":"c","special":false,"ctrl":true,"alt":false,"shift":false,"meta":false})",
      R"({"type":"shortcut","key":"t","ctrl":true,"shift":true})",
      R"({"type":"shortcut","key":"tab","special":true,"alt":true})",
      R"({"type":"shortcut","key":"","meta":true})",
      R"({"type":"shortcut","key":"","ctrl":false})",
      R"({"type":"key","key":"f5","special":true})",
      R"({"type":"key","key":"pagedown","special":true})",
      R"({"type":"keepalive"})",
  };
  for (const char* m : messages) ASSERT_TRUE(tech->sendText(m));
  ASSERT_TRUE(tech->sendText(R"({"type":"key","key":"!"})"));
  ASSERT_TRUE(input_.waitForCalls(13, 20s));

  std::vector<InputCall> expected = {
      PointerMove{{480, 540}},
      mouseAt(480, 540, MouseButton::left, ButtonAction::press),
      PointerMove{{960, 540}},
      mouseAt(1440, 540, MouseButton::left, ButtonAction::release),
      WheelEvent{{960, 270}, 0, 3},
      WheelEvent{{0, 0}, -2, -50},
      typed(U'c', {.ctrl = true}),
      typed(U't', {.ctrl = true, .shift = true}),
      typed(SpecialKey::tab, {.alt = true}),
      typed(std::monostate{}, {.meta = true}),
      typed(SpecialKey::f5),
      typed(SpecialKey::pageDown),
      typed(U'!'),
  };
  EXPECT_EQ(input_.calls(), expected);
  EXPECT_EQ(view().status, kSupportJoined);
}

TEST_F(AgentSession, FileMessageStillBeingHandledWhenStopComesLeavesStopped) {
  std::string code = startWithCode();
  auto tech = joinTech(code);
  ASSERT_TRUE(eventually([&] { return view().status == kSupportJoined; }));
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  fileStatusGate_ = [&](std::string_view) {
    reached.set_value();
    released.wait();
  };
  ASSERT_TRUE(tech->sendText(R"({"type":"file-begin","id":"bad id!","name":"a.txt","size":1})"));
  ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready);
  agent_->stopHelp();
  release.set_value();
  ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
  EXPECT_EQ(view().status, kStopped);
  EXPECT_EQ(view().code, "------");
}

TEST_F(AgentSession, PlacesBeforeAnyCaptureUseSizeOne) {
  screen_.setFailing(true);
  std::string code = startWithCode();
  auto tech = joinTech(code);
  ASSERT_TRUE(tech->sendText(R"({"type":"mouse","x":0.75,"y":0.99})"));
  ASSERT_TRUE(tech->sendText(R"({"type":"mouse","x":3,"y":2})"));
  ASSERT_TRUE(tech->sendText(R"({"type":"pointer","x":0.5,"y":7.9})"));
  ASSERT_TRUE(tech->sendText(R"({"type":"wheel","x":-4,"y":0.99,"dy":1})"));
  ASSERT_TRUE(input_.waitForCalls(4, 10s));
  EXPECT_EQ(input_.calls(),
            (std::vector<InputCall>{mouseAt(0, 0), mouseAt(3, 2), PointerMove{{0, 7}},
                                    WheelEvent{{-4, 0}, 0, 1}}));
  EXPECT_EQ(captureSize().first, 0);
}

TEST_F(AgentSession, StopWhileStreamingEndsEverything) {
  std::string code = startWithCode();
  auto tech = joinTech(code);
  ASSERT_TRUE(eventually([&] { return view().status == kSupportJoined; }));
  agent_->stopHelp();
  auto v = view();
  EXPECT_FALSE(v.running);
  EXPECT_EQ(v.code, "------");
  EXPECT_EQ(v.status, kStopped);
  EXPECT_EQ(nextText(*tech), wire::peerNotice("left")) << "the relay saw the customer go";
  EXPECT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
  EXPECT_EQ(view().status, kStopped);
  EXPECT_EQ(state_.currentCode(), "------");
  std::lock_guard lock(state_.mu);
  EXPECT_FALSE(state_.conn);
}

TEST_F(AgentSession, StopTwiceAndStartAgain) {
  agent_->stopHelp();
  agent_->stopHelp();
  EXPECT_EQ(view().code, "------");
  EXPECT_EQ(view().status, kStopped);
  std::string first = startWithCode();
  agent_->stopHelp();
  ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
  std::string second = startWithCode();
  EXPECT_EQ(second.size(), 6u);
  EXPECT_TRUE(view().running);
}

TEST_F(AgentSession, FailedDialsSayCouldNotConnect) {
  for (std::string url :
       {"ws://127.0.0.1:" + std::to_string(freePort()),
        std::string("http://127.0.0.1:") + std::to_string(relayPort_), std::string("ws://")}) {
    SCOPED_TRACE(url);
    agent_->startHelp(url);
    ASSERT_TRUE(eventually([&] { return !view().running; }));
    EXPECT_EQ(view().code, "------");
    EXPECT_EQ(view().status, kCouldNotConnect);
    ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
  }
}

// First replies the real relay never sends, from a stand-in.
TEST_F(AgentSession, FirstReplyDecidesTheCode) {
  struct Case {
    std::optional<std::string> reply;  // nullopt: the connection closes after the hello
    bool running;
    std::string code;
    std::string_view status;
  } cases[] = {
      {wire::errorMessage("Unknown role"), false, "------", kCouldNotGetCode},
      {R"({"code":123456,"type":"code"})", false, "------", kCouldNotGetCode},
      {R"({"code":"123456","type":"Code"})", false, "------", kCouldNotGetCode},
      {"not json", false, "------", kCouldNotGetCode},
      {R"({"type":"code"})", true, "", kGiveCode},
      {R"({"code":"12","type":"code","extra":null})", true, "12", kGiveCode},
      {std::nullopt, false, "------", kCouldNotConnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.value_or("(closed)"));
    auto fake = FakeRelay::start(c.reply, FakeRelay::After::close);
    agent_->startHelp("ws://127.0.0.1:" + std::to_string(fake->port()));
    ASSERT_TRUE(fake->waitForHello(1));
    EXPECT_EQ(fake->firstMessage(), wire::customerHello());
    if (c.running) {
      ASSERT_TRUE(eventually([&] { return view().status == c.status; })) << view().status;
    } else {
      ASSERT_TRUE(eventually([&] { return !view().running; }));
    }
    EXPECT_EQ(view().running, c.running);
    EXPECT_EQ(view().code, c.code);
    EXPECT_EQ(view().status, c.status);
    agent_->stopHelp();
    ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
  }
}

TEST_F(AgentSession, SecondStartChangesNothing) {
  auto fake = FakeRelay::start(wire::codeMessage("654321"), FakeRelay::After::silent);
  std::string url = "ws://127.0.0.1:" + std::to_string(fake->port());
  agent_->startHelp(url);
  agent_->startHelp(url);
  ASSERT_TRUE(eventually([&] { return view().code == "654321"; }));
  agent_->startHelp(url);
  // Frames flow on the one connection; no second one is ever opened.
  ASSERT_TRUE(eventually([&] { return fake->messagesAfterHello() >= 2; }));
  EXPECT_EQ(fake->connections(), 1);
  EXPECT_EQ(view().status, kGiveCode);
}

TEST_F(AgentSession, StopWhileWaitingForTheCode) {
  auto fake = FakeRelay::start(std::nullopt, FakeRelay::After::silent);
  state_.set(HelpPhase::waitingForTechnician, "111111", "an older code");
  agent_->startHelp("ws://127.0.0.1:" + std::to_string(fake->port()));
  EXPECT_EQ(view().code, "111111") << "Connecting keeps the code";
  ASSERT_TRUE(fake->waitForHello(1));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state_.mu);
    return state_.conn != nullptr;
  }));
  agent_->stopHelp();
  ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
  EXPECT_FALSE(view().running);
  EXPECT_EQ(view().code, "------");
  EXPECT_EQ(view().status, kStopped);
}

// The relay ending the connection ends the session and says so, with no code: found by the
// frame writes, or, while no frame is sent (every capture failing), by the control reader.
TEST_F(AgentSession, ALostRelayConnectionEndsTheSessionAndSaysSo) {
  for (bool capturing : {true, false}) {
    SCOPED_TRACE(capturing ? "frames flowing" : "no frames");
    screen_.setFailing(!capturing);
    auto fake = FakeRelay::start(wire::codeMessage("246810"), FakeRelay::After::silent);
    agent_->startHelp("ws://127.0.0.1:" + std::to_string(fake->port()));
    ASSERT_TRUE(eventually([&] { return view().code == "246810"; }));
    if (capturing) {
      ASSERT_TRUE(eventually([&] { return fake->messagesAfterHello() >= 1; }));
    }
    fake->dropAll();
    ASSERT_TRUE(eventually([&] { return !view().running; })) << view().status;
    ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
    EXPECT_EQ(view().code, "------");
    EXPECT_EQ(view().status, kRelayLost);
    std::lock_guard lock(state_.mu);
    EXPECT_FALSE(state_.conn);
  }
  // The next Start shows "Connecting..." until a new code comes (from a relay that never
  // answers, so that no code can come before the check).
  auto silent = FakeRelay::start(std::nullopt, FakeRelay::After::silent);
  agent_->startHelp("ws://127.0.0.1:" + std::to_string(silent->port()));
  EXPECT_EQ(view().status, kConnecting);
  EXPECT_EQ(view().code, "------");
  ASSERT_TRUE(silent->waitForHello(1));
  EXPECT_EQ(view().status, kConnecting);
}

// An upload that Stop overtakes between one of its messages and the status after it: the
// statuses belong to the session that sent the file, so they never replace "Stopped." or a
// later session's texts.
TEST_F(AgentSession, UploadStatusesNeverOutliveTheirSession) {
  struct {
    const char* what;
    int stopAfter;  // the write after which Stop comes (begin 1, chunk 2, done 3); 0: none
    bool startAgain;
    std::string_view status;
  } cases[] = {
      {"no Stop", 0, false, "File sent to support."},
      {"Stop after the chunk", 2, false, kStopped},
      {"Stop after file-done", 3, false, kStopped},
      {"Stop after file-done, then a new session", 3, true, kGiveCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string code = startWithCode();
    files::OutgoingLink link = agent_->outgoingLink();
    int writes = 0;
    link.writeText = [&, write = link.writeText](std::string m) -> asio::awaitable<std::string> {
      std::string err = co_await write(std::move(m));
      if (++writes != c.stopAfter) co_return err;
      agent_->stopHelp();
      if (c.startAgain) {
        agent_->startHelp(relayURL());
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < 2000 && view().status != kGiveCode; ++i) {
          pause.expires_after(10ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
      }
      co_return err;
    };
    bool read = false;
    files::FileReader reader = [&read](char* out, std::size_t n) -> Result<std::size_t> {
      if (read || n < 10) return std::size_t{0};
      read = true;
      std::memcpy(out, "0123456789", 10);
      return std::size_t{10};
    };
    const std::string err =
        asio::co_spawn(ioc_, files::sendLocalFile(link, "a.txt", reader, 10), asio::use_future)
            .get();
    // Stop closes the connection by a post to its strand, so a write right behind it may
    // still go out; whichever way, its status must not show.
    if (c.stopAfter == 0) {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(view().status, c.status);
    if (c.stopAfter == 0) {
      EXPECT_EQ(view().code, code);
    } else if (!c.startAgain) {
      EXPECT_EQ(view().code, "------");
    }
    agent_->stopHelp();
    ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
  }
}

// A home folder of its own for a test that receives files.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qd-agent-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) ? pattern : "";
    if (const char* h = std::getenv("HOME")) saved_ = h;
    ::setenv("HOME", root_.c_str(), 1);
  }
  ~TempHome() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path folder() const { return root_ / "Downloads" / "Quarnell"; }

  // Name and size of every entry of the downloads folder.
  std::map<std::string, std::uintmax_t> files() const {
    std::map<std::string, std::uintmax_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(), ec)) {
      std::error_code sec;
      out[e.path().filename().string()] = e.file_size(sec);
    }
    return out;
  }

  // Descriptors of this process open on anything in the downloads folder.
  int descriptors() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code lec;
      auto target = std::filesystem::read_symlink(e.path(), lec);
      if (!lec && target.string().starts_with(folder().string() + "/")) ++n;
    }
    return n;
  }

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

// A technician who stops sending after 400 of 1,000 bytes leaves nothing behind, neither
// when the session ends nor while it goes on with the transfer quiet; and no descriptor.
TEST_F(AgentSession, AnAbandonedIncomingFileIsDeletedWhenItsSessionEndsOrGoesQuiet) {
  TempHome home;
  using Files = std::map<std::string, std::uintmax_t>;
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "Stop" : "quiet");
    const std::string code = startWithCode();
    auto tech = joinTech(code);
    ASSERT_TRUE(eventually([&] { return view().status == kSupportJoined; }));
    ASSERT_TRUE(
        tech->sendText(R"({"type":"file-begin","id":"t1","name":"setup.exe","size":1000})"));
    ASSERT_TRUE(tech->sendText(R"({"type":"file-chunk","id":"t1","i":0,"data":")" +
                               wire::encodeBase64(std::string(400, 'x')) + "\"}"));
    ASSERT_TRUE(eventually([&] { return home.files() == Files{{".setup.exe.part", 400}}; }));
    EXPECT_EQ(view().status, "Receiving file setup.exe");
    if (stop) {
      agent_->stopHelp();
      ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
      EXPECT_EQ(home.files(), Files{});
      EXPECT_EQ(view().status, kStopped);
    } else {
      // The sweep deletes the part file, then says so: wait for both.
      ASSERT_TRUE(eventually([&] { return home.files().empty(); }));
      ASSERT_TRUE(
          eventually([&] { return view().status == "File transfer stopped. Send it again."; }));
      EXPECT_EQ(view().code, code);
      EXPECT_TRUE(view().running);
      agent_->stopHelp();
      ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
    }
    EXPECT_EQ(home.descriptors(), 0);
  }
}

TEST_F(AgentSession, WriteCustomerNeedsAConnection) {
  auto write = [&](MessageType type, std::string data) {
    return asio::co_spawn(
               ioc_,
               [this, type,
                data = std::move(data)]() -> asio::awaitable<boost::system::error_code> {
                 co_return co_await agent_->writeCustomer(type, data);
               },
               asio::use_future)
        .get();
  };
  EXPECT_EQ(write(MessageType::text, "{}"), notConnectedError());
  EXPECT_EQ(notConnectedError().message(), "not connected");

  std::string code = startWithCode();
  auto tech = joinTech(code);
  EXPECT_FALSE(write(MessageType::text, R"({"type":"file-done"})"));
  EXPECT_EQ(nextText(*tech), R"({"type":"file-done"})");
}

// Writers on other tasks share the connection with the frame loop: every message arrives
// whole, and each writer's messages in its order.
TEST_F(AgentSession, ConcurrentWritersAndFramesInterleaveOnlyBetweenMessages) {
  std::string code = startWithCode();
  auto tech = joinTech(code);
  constexpr int kEach = 30;
  auto writer = [](HelpAgent* agent, std::string name) -> asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      // A file-chunk-sized payload, so that writes take long enough to overlap.
      std::string message = name + " " + std::to_string(i) + " " + std::string(200'000, 'd');
      auto ec = co_await agent->writeCustomer(MessageType::text, message);
      EXPECT_FALSE(ec) << ec.message();
      // Spread the writes over several frame ticks.
      asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  auto a = asio::co_spawn(ioc_, writer(agent_.get(), "a"), asio::use_future);
  auto b = asio::co_spawn(ioc_, writer(agent_.get(), "b"), asio::use_future);
  std::map<std::string, int> next{{"a", 0}, {"b", 0}};
  int texts = 0;
  while (texts < 2 * kEach) {
    auto m = tech->next(10s);
    ASSERT_TRUE(m);
    if (m->binary) {
      EXPECT_TRUE(isJpeg(m->data));
      continue;
    }
    ++texts;
    std::istringstream in(m->data.substr(0, 16));
    std::string name;
    int i = -1;
    in >> name >> i;
    ASSERT_EQ(m->data.size(), name.size() + 1 + std::to_string(i).size() + 1 + 200'000u);
    EXPECT_EQ(i, next[name]++) << name;
  }
  a.get();
  b.get();
}

// The link keeps its own write queue: writers on strands of their own, serialised by nobody,
// each get their messages through whole and in their order; and once the write in progress
// fails (a relay that stops reading, and the write limit), every write queued behind it fails
// with the same error.
TEST_F(AgentSession, LinkWritesQueueWholeMessagesAndShareAFailure) {
  // A link past its hello on a strand of its own, with the first reply it read.
  auto dial = [&](std::uint16_t port, bool readReply) {
    using Dialed = std::pair<std::shared_ptr<RelayLink>, std::string>;
    auto strand = asio::make_strand(ioc_);
    return asio::co_spawn(
               strand,
               [strand, port, readReply]() -> asio::awaitable<Dialed> {
                 const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
                 auto [ec, link] = co_await dialRelay(strand, url, DialOptions{});
                 if (ec) co_return Dialed{};
                 const std::string hello = wire::customerHello();
                 if (co_await link->write(false, hello, std::nullopt)) co_return Dialed{};
                 std::string reply;
                 bool binary = false;
                 if (readReply && co_await link->read(reply, binary)) co_return Dialed{};
                 co_return Dialed{link, reply};
               },
               asio::use_future)
        .get();
  };
  auto writer = [](std::shared_ptr<RelayLink> link, std::string name, int count,
                   std::string_view filler) -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code last;
    for (int i = 0; i < count; ++i) {
      const std::string message = name + " " + std::to_string(i) + " " + std::string(filler);
      last = co_await link->write(false, message, 10s);
      if (last) break;
    }
    co_return last;
  };

  auto [link, reply] = dial(relayPort_, true);
  ASSERT_TRUE(link);
  auto table = wire::readStringTable(reply);
  ASSERT_TRUE(table && (*table)["type"] == "code") << reply;
  auto tech = joinTech((*table)["code"]);
  ASSERT_TRUE(tech);
  constexpr int kEach = 20;
  const std::string filler(100'000, 'w');
  std::vector<std::future<boost::system::error_code>> writers;
  for (const char* name : {"a", "b", "c", "d"}) {
    writers.push_back(asio::co_spawn(asio::make_strand(ioc_), writer(link, name, kEach, filler),
                                     asio::use_future));
  }
  std::map<std::string, int> next;
  for (int texts = 0; texts < 4 * kEach; ++texts) {
    auto m = tech->next(10s);
    ASSERT_TRUE(m);
    std::istringstream in(m->data.substr(0, 16));
    std::string name;
    int i = -1;
    in >> name >> i;
    ASSERT_EQ(m->data, name + " " + std::to_string(i) + " " + filler);
    EXPECT_EQ(i, next[name]++) << name;
  }
  for (auto& w : writers) EXPECT_FALSE(w.get());
  link->close();

  auto fake = FakeRelay::start(std::nullopt, FakeRelay::After::stall);
  auto [stalled, none] = dial(fake->port(), false);
  ASSERT_TRUE(stalled);
  const std::string big(20'000'000, 'x');
  auto bounded = [](std::shared_ptr<RelayLink> link,
                    std::string_view data) -> asio::awaitable<boost::system::error_code> {
    co_return co_await link->write(true, data, 300ms);
  };
  std::vector<std::future<boost::system::error_code>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(
        asio::co_spawn(asio::make_strand(ioc_), bounded(stalled, big), asio::use_future));
  }
  std::vector<boost::system::error_code> errors;
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
    errors.push_back(w.get());
  }
  EXPECT_TRUE(errors[0]);
  for (const auto& ec : errors) EXPECT_EQ(ec, errors[0]) << ec.message();
  stalled->close();
}

TEST_F(AgentSession, ProxyTunnelsRemoteRelaysButNeverLoopback) {
  auto proxy = qd::testing::FakeConnectProxy::start(relayPort_);
  AgentOptions options;
  options.relayPort = relayPort_;
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy->port());
  options.dial.env = [proxyURL](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "http_proxy") return proxyURL;
    return std::nullopt;
  };
  makeAgent(options);

  // The name is never looked up here: only the proxy is dialled, and it tunnels to the relay.
  agent_->startHelp("ws://relay.example.invalid:8765/desk");
  ASSERT_TRUE(eventually([&] { return view().status == kGiveCode; })) << view().status;
  EXPECT_TRUE(proxy->lastRequest().starts_with(
      "CONNECT relay.example.invalid:8765 HTTP/1.1\r\nHost: relay.example.invalid:8765\r\n"))
      << proxy->lastRequest();
  agent_->stopHelp();
  ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));

  std::string before = proxy->lastRequest();
  std::string code = startWithCode();
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(proxy->lastRequest(), before) << "a loopback relay went through the proxy";
}

TEST_F(AgentSession, MessagesUpToTheReadLimitPassLongerOnesClose1009) {
  auto fake = FakeRelay::start(wire::codeMessage("135790"), FakeRelay::After::silent);
  agent_->startHelp("ws://127.0.0.1:" + std::to_string(fake->port()));
  ASSERT_TRUE(eventually([&] { return view().code == "135790"; }));
  // Binary, so that only the size matters (text would also be checked as UTF-8).
  fake->sendToAll(std::string(32'000'000, ' '), true);
  fake->sendToAll(R"({"type":"key","key":"k"})");
  ASSERT_TRUE(input_.waitForCalls(1, 20s)) << "the reader stopped at a message of the limit";
  EXPECT_EQ(input_.calls().front(), typed(U'k'));
  fake->sendToAll(std::string(32'000'001, ' '), true);
  EXPECT_EQ(fake->lastCloseCode(), 1009);
}

TEST_F(AgentSession, LimitsEndStalledSetUpsAndWrites) {
  AgentOptions options;
  options.relayPort = relayPort_;
  options.dial.setupLimit = 300ms;
  options.writeLimit = 300ms;
  makeAgent(options);

  // A listener that never accepts: TCP connects, the upgrade never comes.
  asio::io_context idle;
  asio::ip::tcp::acceptor silent(idle, {asio::ip::make_address("127.0.0.1"), 0});
  agent_->startHelp("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  ASSERT_TRUE(eventually([&] { return !view().running; }, 20s));
  EXPECT_EQ(view().status, kCouldNotConnect);
  ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));

  // A relay that stops reading: a large message cannot finish within the write limit, and the
  // connection then fails every later write, so the next frame ends the session.
  auto fake = FakeRelay::start(wire::codeMessage("112233"), FakeRelay::After::stall);
  agent_->startHelp("ws://127.0.0.1:" + std::to_string(fake->port()));
  ASSERT_TRUE(eventually([&] { return view().code == "112233"; }));
  std::string big(40'000'000, 'x');
  auto write = [&](std::string_view data) {
    return asio::co_spawn(
               ioc_,
               [this, data]() -> asio::awaitable<boost::system::error_code> {
                 co_return co_await agent_->writeCustomer(MessageType::binary, data);
               },
               asio::use_future)
        .get();
  };
  EXPECT_TRUE(write(big));
  ASSERT_TRUE(eventually([&] { return !view().running; }, 20s));
  EXPECT_EQ(view().code, "------");
  EXPECT_EQ(view().status, kRelayLost);
  ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
  EXPECT_EQ(write("{}"), notConnectedError());
}

// A self-signed certificate for "localhost" made with the openssl tool; "" on failure.
std::string makeCertificate(const std::filesystem::path& dir, const std::string& name) {
  auto cert = dir / (name + ".pem");
  auto key = dir / (name + ".key");
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost,DNS:relay.example.invalid -keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? cert.string() : "";
}

TEST_F(AgentSession, SecureRelayNeedsATrustedCertificateForItsName) {
  auto dir = std::filesystem::temp_directory_path() / ("agent-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string trusted = makeCertificate(dir, "trusted");
  std::string stranger = makeCertificate(dir, "stranger");
  ASSERT_FALSE(trusted.empty() || stranger.empty()) << "openssl could not make certificates";
  // The trusted roots are read at the first secure dial of the process: only this one.
  ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  auto good = qd::testing::FakeTlsFront::start(trusted, (dir / "trusted.key").string(), relayPort_);
  auto bad =
      qd::testing::FakeTlsFront::start(stranger, (dir / "stranger.key").string(), relayPort_);
  ASSERT_TRUE(good && bad);

  struct Case {
    std::string url;
    std::string_view status;
  } cases[] = {
      {"wss://localhost:" + std::to_string(good->port()), kGiveCode},
      {"wss://localhost:" + std::to_string(bad->port()), kCouldNotConnect},   // unknown issuer
      {"wss://127.0.0.1:" + std::to_string(good->port()), kCouldNotConnect},  // not its name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    agent_->startHelp(c.url);
    ASSERT_TRUE(eventually([&] { return view().status != kConnecting; }));
    EXPECT_EQ(view().status, c.status);
    agent_->stopHelp();
    ASSERT_TRUE(eventually([&] { return agent_->tasksRunning() == 0; }));
  }

  // Through a proxy: the tunnel first, then TLS with the relay's own name.
  auto proxy = qd::testing::FakeConnectProxy::start(good->port());
  AgentOptions options;
  options.relayPort = relayPort_;
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy->port());
  options.dial.env = [proxyURL](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HTTPS_PROXY") return proxyURL;
    return std::nullopt;
  };
  makeAgent(options);
  agent_->startHelp("wss://relay.example.invalid/");
  ASSERT_TRUE(eventually([&] { return view().status != kConnecting; }));
  EXPECT_EQ(view().status, kGiveCode);
  EXPECT_TRUE(proxy->lastRequest().starts_with("CONNECT relay.example.invalid:443 HTTP/1.1\r\n"))
      << proxy->lastRequest();
  std::filesystem::remove_all(dir);
}

// ensureRelay on a port where nothing listens starts a relay in this process.
TEST_F(AgentSession, EnsureRelayStartsOneWhenNoneListens) {
  AgentOptions options;
  options.relayPort = freePort();
  options.relayListenHost = "127.0.0.1";
  makeAgent(options);
  asio::co_spawn(ioc_, agent_->ensureRelay(), asio::use_future).get();
  auto c = WsTestClient::connect(options.relayPort);
  ASSERT_TRUE(c) << "no relay on " << options.relayPort;
  c->sendText(wire::customerHello());
  EXPECT_TRUE(c->nextText().starts_with("{\"code\":\""));
}

// ensureRelay where something already listens starts nothing beside it. The agent would
// listen on 127.0.0.2, where a wrongly started relay can be seen.
TEST_F(AgentSession, EnsureRelayFindsAnExistingListener) {
  asio::ip::tcp::acceptor taken(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  AgentOptions options;
  options.relayPort = taken.local_endpoint().port();
  options.relayListenHost = "127.0.0.2";
  makeAgent(options);
  asio::co_spawn(ioc_, agent_->ensureRelay(), asio::use_future).get();
  asio::io_context probe;
  asio::ip::tcp::socket s(probe);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.2"), options.relayPort}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << "a relay was started beside the listener";
}

}  // namespace
}  // namespace qd::agent
