#include "agent/help_session.h"

#include "agent/frame_maker.h"
#include "agent/frame_ticker.h"
#include "base/relay_address.h"
#include "files/inbox.h"
#include "input/input.h"
#include "net/tuple_token.h"
#include "relay/relay.h"
#include "screen/capture.h"
#include "wire/control.h"
#include "wire/json_read.h"
#include "wire/messages.h"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

namespace qd::agent {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

using net::tuple;

class AgentCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "agent"; }
  std::string message(int) const override { return "not connected"; }
};

// A fraction of the screen as a pixel: the product truncated toward zero, kept inside the
// 64-bit range (an enormous number gives the nearest end, not undefined behaviour).
std::int64_t pixelOf(double fraction, std::int64_t size) {
  double p = std::trunc(fraction * static_cast<double>(size));
  if (std::isnan(p)) return 0;
  if (p >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (p <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(p);
}

// A set of lambdas as one visitor of a variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

asio::awaitable<void> nothing() {
  co_return;
}

// A timer on `strand` whose wait the close of `stop` cancels. The signal may outlive the timer
// (and the io_context), so it holds nothing but a weak reference.
std::shared_ptr<asio::steady_timer> timerWokenBy(StopSignal& stop, asio::any_io_executor strand) {
  auto timer = std::make_shared<asio::steady_timer>(std::move(strand));
  std::weak_ptr<asio::steady_timer> weak = timer;
  stop.onClose([weak] {
    if (auto t = weak.lock()) {
      asio::post(t->get_executor(), [weak] {
        if (auto alive = weak.lock()) alive->cancel();
      });
    }
  });
  return timer;
}

}  // namespace

// Wakes a worker that sleeps between the ticks of a still screen: on the condition variable,
// or in the screen source's own wait for a change.
struct TickWake {
  explicit TickWake(ScreenSource& source) : screen(&source) {}

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;   // guarded by mu: the agent is going
  ScreenSource* screen;  // guarded by mu; null once the agent is going

  void wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
    if (screen != nullptr) screen->wakeWaiter();
  }
  void closeForGood() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
    if (screen != nullptr) screen->wakeWaiter();
    screen = nullptr;
  }
};

// A session's sweep of quiet transfers: its timer (on the session's strand, cancelled by the
// stop), and whether it sleeps until a transfer opens. Strand only.
struct FileSweep {
  std::shared_ptr<asio::steady_timer> timer;
  bool idle = false;

  // After a file message: a sweep asleep for want of transfers sweeps again from now on.
  void afterFileMessage(const files::Inbox& inbox) {
    if (idle && inbox.receiving()) timer->cancel();
  }
};

namespace {

// On a worker: the frame loop's ticks for as long as they have nothing for its strand. A screen
// that stands still is waited on here (in the source's wait for a change, or from tick to tick
// where the source must be asked), sleeping on this thread, so that the session's strand wakes
// only for a frame to send (a new one, the last one once it is
// `resendAfter` old, or for a technician who joined), a failed tick, or the end. The tick that
// comes back holds a JPEG exactly when it is to be sent. Times are the grid's: `tickDue` is
// when the first tick was due, and becomes when the returned one was; `lastSent` is when the
// tick of the last frame sent was due, so a frame goes again exactly `resendAfter` of ticks
// later.
FrameMaker::Tick nextFrame(FrameMaker& maker, FrameTicker& ticks, TickWake& wake,
                           const helpState& state, const StopSignal& stop,
                           Clock::time_point& tickDue, Clock::time_point lastSent,
                           Clock::duration resendAfter, std::uint64_t joinsSeen) {
  for (;;) {
    FrameMaker::Tick tick;
    try {
      tick = maker.next();
    } catch (...) {
      return {};  // out of memory for this frame: skip the tick like a failed encoding
    }
    if (!tick.captured || !tick.jpeg || tick.fresh) return tick;
    if (tickDue - lastSent >= resendAfter) return tick;
    {
      std::lock_guard lock(state.mu);
      if (state.joins != joinsSeen) return tick;
    }
    // Until the screen may have changed or the tick before the frame is due again comes (so
    // that the next tick taken is the resend's), then on at the grid's next tick; where the
    // source cannot tell without being asked, the next tick at once (one held while this one
    // was slow included). A stop or a join ends the wait too.
    const bool waited = maker.waitForChange(lastSent + resendAfter - ticks.period());
    const auto now = Clock::now();
    const auto due = waited ? ticks.takeAfter(now) : ticks.take(now);
    std::unique_lock lock(wake.mu);
    if (wake.cv.wait_until(lock, due, [&] { return wake.closed || stop.closed(); })) {
      tick.jpeg.reset();  // the end: nothing to send
      return tick;
    }
    tickDue = due;
  }
}

// Counts a task from its start to its end (or the destruction of its frame).
class TaskCount {
 public:
  explicit TaskCount(std::atomic<int>& n) : n_(n) {}
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
  ~TaskCount() { --n_; }

 private:
  std::atomic<int>& n_;
};

}  // namespace

error_code notConnectedError() {
  static const AgentCategory category;
  return error_code(1, category);
}

HelpAgent::HelpAgent(helpState& state, asio::io_context::executor_type io, ScreenSource& screen,
                     InputSink& input, files::Inbox& inbox, AgentOptions options)
    : state_(state),
      io_(std::move(io)),
      screen_(screen),
      input_(input),
      inbox_(inbox),
      options_(std::move(options)),
      tickWake_(std::make_shared<TickWake>(screen)) {}

HelpAgent::~HelpAgent() {
  tickWake_->closeForGood();
  workers_.join();
}

template <class R, class Job>
asio::awaitable<R> HelpAgent::onWorker(Job job) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [this](auto handler, Job job) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(workers_, [job = std::move(job), handler = std::move(handler),
                              work = std::move(work)]() mutable {
          R result = job();
          asio::post(work.get_executor(), asio::append(std::move(handler), std::move(result)));
        });
      },
      asio::use_awaitable, std::move(job));
}

template <class Job>
asio::awaitable<void> HelpAgent::withInbox(const std::shared_ptr<StopSignal>& stop, Job job) {
  co_await onWorker<bool>([this, &stop, &job] {
    std::lock_guard serial(fileMu_);
    setFileSession(stop);
    job(inbox_);
    setFileSession(nullptr);
    return true;
  });
}

bool HelpAgent::isCurrentLocked(const std::shared_ptr<StopSignal>& stop) const {
  return state_.stop == stop && !stop->closed();
}

bool HelpAgent::setIfCurrent(const std::shared_ptr<StopSignal>& stop, HelpPhase phase,
                             std::optional<std::string_view> code, std::string_view status) {
  std::lock_guard lock(state_.mu);
  if (!isCurrentLocked(stop)) return false;
  state_.phase = phase;
  if (code) state_.code = *code;
  state_.status = status;
  return true;
}

bool HelpAgent::showIfCurrent(const std::shared_ptr<StopSignal>& stop, std::string_view status) {
  std::lock_guard lock(state_.mu);
  if (!isCurrentLocked(stop)) return false;
  state_.status = status;
  return true;
}

void HelpAgent::setFileSession(std::shared_ptr<StopSignal> stop) {
  std::lock_guard lock(state_.mu);
  fileSession_ = std::move(stop);
}

void HelpAgent::reportFileStatus(std::string_view text) {
  std::lock_guard lock(state_.mu);
  if (fileSession_ && isCurrentLocked(fileSession_)) state_.status = text;
}

void HelpAgent::startHelp(std::string relayURL) {
  auto stop = std::make_shared<StopSignal>();
  {
    std::lock_guard lock(state_.mu);
    if (state_.running) return;
    state_.running = true;
    state_.stop = stop;
    state_.phase = HelpPhase::connecting;
    state_.status = kConnecting;
  }
  auto strand = asio::make_strand(io_);
  ++liveTasks_;
  asio::co_spawn(strand, sessionTask(std::move(relayURL), std::move(stop)), asio::detached);
}

files::OutgoingLink HelpAgent::outgoingLink() {
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<RelayLink> conn;
  {
    std::lock_guard lock(state_.mu);
    stop = state_.stop;
    conn = state_.conn;
  }
  return {[this, conn](std::string message) -> asio::awaitable<std::string> {
            if (!conn) co_return notConnectedError().message();
            const error_code ec = co_await writeOn(conn, MessageType::text, message);
            co_return ec ? ec.message() : std::string();
          },
          [this, stop](std::string_view status) {
            if (stop) showIfCurrent(stop, status);
          }};
}

void HelpAgent::stopHelp() {
  std::lock_guard lock(state_.mu);
  // Closing wakes the frame loop by a post to its strand; nothing here waits.
  if (state_.stop) state_.stop->close();
  if (state_.conn) state_.conn->close();
  state_.running = false;
  state_.phase = HelpPhase::stopped;
  state_.code = kNoCode;
  state_.status = kStopped;
}

asio::awaitable<void> HelpAgent::sessionTask(std::string server, std::shared_ptr<StopSignal> stop) {
  TaskCount counted(liveTasks_);
  std::shared_ptr<RelayLink> link;
  co_await runSession(server, stop, link);
  cleanUp(stop, link);
}

asio::awaitable<void> HelpAgent::runSession(const std::string& server,
                                            const std::shared_ptr<StopSignal>& stop,
                                            std::shared_ptr<RelayLink>& link) {
  if (namesLocalMachine(server)) co_await ensureRelay();

  auto strand = co_await asio::this_coro::executor;
  std::string url = server;
  DialOptions dialOptions = options_.dial;
  auto [dialEc, dialed] = co_await dialRelay(strand, std::move(url), std::move(dialOptions));
  if (dialEc) {
    setIfCurrent(stop, HelpPhase::failed, kNoCode, kCouldNotConnect);
    co_return;
  }
  link = std::move(dialed);

  // The hello goes first and alone: the connection is recorded only after it.
  std::string hello = wire::customerHello();
  if (co_await link->write(false, hello, std::nullopt)) {
    setIfCurrent(stop, HelpPhase::failed, kNoCode, kCouldNotConnect);
    co_return;
  }
  {
    std::lock_guard lock(state_.mu);
    if (!isCurrentLocked(stop)) co_return;
    state_.conn = link;
  }

  std::string reply;
  bool binary = false;
  if (co_await link->read(reply, binary)) {
    setIfCurrent(stop, HelpPhase::failed, kNoCode, kCouldNotConnect);
    co_return;
  }
  // The code message: an object of strings whose "type" is "code"; anything else, an error
  // message of the relay included, is no code.
  auto table = wire::readStringTable(reply);
  if (!table || (*table)["type"] != "code") {
    setIfCurrent(stop, HelpPhase::failed, kNoCode, kCouldNotGetCode);
    co_return;
  }
  if (!setIfCurrent(stop, HelpPhase::waitingForTechnician, (*table)["code"], kGiveCode)) co_return;

  auto sweep = std::make_shared<FileSweep>(FileSweep{timerWokenBy(*stop, strand)});
  asio::co_spawn(strand, readControl(link, stop, sweep), asio::detached);
  ++liveTasks_;
  asio::co_spawn(strand, sweepFiles(stop, sweep), asio::detached);
  co_await frameLoop(link, stop);
}

asio::awaitable<void> HelpAgent::frameLoop(std::shared_ptr<RelayLink> link,
                                           std::shared_ptr<StopSignal> stop) {
  auto ticker = timerWokenBy(*stop, co_await asio::this_coro::executor);

  FrameTicker ticks(Clock::now(), options_.framePeriod);
  FrameMaker maker(screen_, options_.frameSending);
  // A stop wakes the worker that waits out a still screen's ticks.
  stop->onClose([wake = std::weak_ptr<TickWake>(tickWake_)] {
    if (auto w = wake.lock()) w->wake();
  });
  auto lastSent = Clock::now();
  std::uint64_t joinsSeen = 0;
  {
    std::lock_guard lock(state_.mu);
    joinsSeen = state_.joins;
  }
  for (;;) {
    // The test of the stop signal and the start of the wait are one step on the strand, so
    // the cancel that a stop posts cannot slip between them.
    if (stop->closed()) break;
    auto now = Clock::now();
    auto tickDue = ticks.take(now);
    if (tickDue > now) {
      ticker->expires_at(tickDue);
      co_await ticker->async_wait(tuple);
      if (stop->closed()) break;
    }

    auto tick = co_await onWorker<FrameMaker::Tick>([&, this] {
      return nextFrame(maker, ticks, *tickWake_, state_, *stop, tickDue, lastSent,
                       options_.unchangedFramePeriod, joinsSeen);
    });
    if (!tick.captured) continue;
    std::uint64_t joins = 0;
    {
      std::lock_guard lock(state_.mu);
      if (!isCurrentLocked(stop)) break;
      state_.width = tick.width;
      state_.height = tick.height;
      joins = state_.joins;
    }
    if (!tick.jpeg) continue;
    joinsSeen = joins;
    lastSent = tickDue;
    std::string_view bytes(reinterpret_cast<const char*>(tick.jpeg->data()), tick.jpeg->size());
    if (co_await writeOn(link, MessageType::binary, bytes)) {
      connectionLost(stop);
      break;
    }
  }
  ticker->cancel();
}

void HelpAgent::connectionLost(const std::shared_ptr<StopSignal>& stop) {
  std::lock_guard lock(state_.mu);
  if (!isCurrentLocked(stop)) return;  // stopped, or already over
  state_.running = false;
  state_.phase = HelpPhase::relayLost;
  state_.code = kNoCode;
  state_.status = kRelayLost;
  // Wakes the frame loop and the file sweep by posts to their strand; nothing here waits.
  stop->close();
}

asio::awaitable<void> HelpAgent::sweepFiles(std::shared_ptr<StopSignal> stop,
                                            std::shared_ptr<FileSweep> sweep) {
  TaskCount counted(liveTasks_);
  asio::steady_timer& timer = *sweep->timer;
  for (;;) {
    // As in the frame loop: the test and the start of the wait are one step on the strand.
    if (stop->closed()) break;
    // Nothing to sweep while nothing is received: no wake each second of a session that only
    // shows its screen.
    sweep->idle = !inbox_.receiving();
    timer.expires_after(sweep->idle ? std::chrono::hours(24) : options_.fileSweepPeriod);
    co_await timer.async_wait(tuple);
    if (stop->closed()) break;
    if (sweep->idle) continue;  // a transfer opened: sweep from a period on
    co_await withInbox(stop, [](files::Inbox& inbox) { inbox.dropIdle(); });
  }
}

void HelpAgent::cleanUp(const std::shared_ptr<StopSignal>& stop,
                        const std::shared_ptr<RelayLink>& link) {
  {
    std::lock_guard lock(state_.mu);
    if (state_.stop == stop) state_.running = false;
    // An ended session is never current again, and whatever waits on its signal wakes.
    stop->close();
    if (link && state_.conn == link) {
      link->close();
      state_.conn.reset();
    }
  }
  if (link) link->close();
}

asio::awaitable<error_code> HelpAgent::writeOn(std::shared_ptr<RelayLink> link, MessageType type,
                                               std::string_view data) {
  co_return co_await link->write(type == MessageType::binary, data, options_.writeLimit);
}

asio::awaitable<error_code> HelpAgent::writeCustomer(MessageType type, std::string_view data) {
  std::shared_ptr<RelayLink> conn;
  {
    std::lock_guard lock(state_.mu);
    conn = state_.conn;
  }
  if (!conn) co_return notConnectedError();
  co_return co_await writeOn(std::move(conn), type, data);
}

asio::awaitable<void> HelpAgent::ensureRelay() {
  error_code ec;
  auto address = asio::ip::make_address(options_.probeHost, ec);
  if (ec) co_return;
  asio::ip::tcp::endpoint endpoint(address, options_.relayPort);
  if (co_await probeListener(endpoint, std::chrono::milliseconds(300))) co_return;

  // Nobody listens: serve the relay here for the rest of the process. A failure to listen
  // (the port taken after all) is dropped; the dial then tells.
  std::string listen = options_.relayListenHost + ":" + std::to_string(options_.relayPort);
  asio::co_spawn(io_, relay::startRelay(std::move(listen)), asio::detached);

  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 30; ++i) {
    if (co_await probeListener(endpoint, std::chrono::milliseconds(200))) co_return;
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(tuple);
  }
}

asio::awaitable<void> HelpAgent::readControl(std::shared_ptr<RelayLink> conn,
                                             std::shared_ptr<StopSignal> stop,
                                             std::shared_ptr<FileSweep> sweep) {
  ++liveTasks_;
  TaskCount counted(liveTasks_);
  const std::uint64_t reader = ++readers_;
  std::string payload;
  bool binary = false;
  for (;;) {
    if (stop->closed()) break;
    if (co_await conn->read(payload, binary)) {
      connectionLost(stop);
      break;
    }
    // What was read when Stop came is dropped, not carried out.
    if (stop->closed()) break;
    if (binary) continue;
    const wire::Control control = wire::readControl(payload);
    co_await std::visit(
        Overloaded{
            [&](const wire::Mouse& m) {
              const MouseEvent event{pixelAt(m.at), m.button, m.action};
              return inject([event](InputSink& input) { input.mouse(event); });
            },
            [&](const wire::Pointer& m) {
              const ScreenPoint at = pixelAt(m.at);
              return inject([at](InputSink& input) { input.pointer(at); });
            },
            [&](const wire::Wheel& m) {
              const WheelEvent event{pixelAt(m.at), m.dx, m.dy};
              return inject([event](InputSink& input) { input.wheel(event); });
            },
            [&](const wire::Key& m) {
              return inject([event = m.event](InputSink& input) { input.key(event); });
            },
            [&](const wire::Peer& m) { return onPeer(m, stop); },
            [&](const wire::File&) { return onFile(payload, reader, stop, *sweep); },
            [](const wire::Ignored&) { return nothing(); },
        },
        control);
  }
  // No partial file outlives the session that was receiving it.
  co_await withInbox(stop, [reader](files::Inbox& inbox) { inbox.endSession(reader); });
}

ScreenPoint HelpAgent::pixelAt(const wire::Fraction& at) {
  std::int64_t width, height;
  {
    std::lock_guard lock(state_.mu);
    width = std::max<std::int64_t>(state_.width, 1);
    height = std::max<std::int64_t>(state_.height, 1);
  }
  return {pixelOf(at.x, width), pixelOf(at.y, height)};
}

asio::awaitable<void> HelpAgent::inject(std::function<void(InputSink&)> action) {
  InputSink& input = input_;
  co_await onWorker<bool>([&input, &action] {
    action(input);
    return true;
  });
}

asio::awaitable<void> HelpAgent::onPeer(const wire::Peer& message,
                                        const std::shared_ptr<StopSignal>& stop) {
  switch (message.status) {
    case wire::Peer::Status::joined:
      if (setIfCurrent(stop, HelpPhase::technicianJoined, std::nullopt, kSupportJoined)) {
        {
          std::lock_guard lock(state_.mu);
          ++state_.joins;  // the frame loop sends the screen at its next tick
        }
        tickWake_->wake();  // from its wait for a change of a still screen
      }
      break;
    case wire::Peer::Status::left:
      setIfCurrent(stop, HelpPhase::waitingForTechnician, std::nullopt, kSupportLeft);
      break;
  }
  co_return;
}

asio::awaitable<void> HelpAgent::onFile(const std::string& payload, std::uint64_t reader,
                                        const std::shared_ptr<StopSignal>& stop, FileSweep& sweep) {
  co_await withInbox(
      stop, [&payload, reader](files::Inbox& inbox) { inbox.handleFileMessage(payload, reader); });
  sweep.afterFileMessage(inbox_);
}

// The program's agent and the seams it is put together with.
namespace {

struct ProgramAgent {
  std::unique_ptr<ScreenSource> screen = makeSystemScreenSource();
  std::unique_ptr<InputSink> input = makeSystemInputSink();
  files::Inbox inbox{[this](std::string_view text) { agent.reportFileStatus(text); }};
  HelpAgent agent;

  explicit ProgramAgent(asio::io_context::executor_type io)
      : agent(current, std::move(io), *screen, *input, inbox) {}
};

ProgramAgent* programAgentInstance = nullptr;

}  // namespace

void startProgramAgent(asio::io_context::executor_type io) {
  // Lives until the process ends: the process ends without a closing step.
  if (!programAgentInstance) programAgentInstance = new ProgramAgent(std::move(io));
}

HelpAgent& programAgent() {
  return programAgentInstance->agent;
}

}  // namespace qd::agent
