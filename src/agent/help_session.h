// The help session: the customer side of one remote-support connection. It dials the relay,
// takes the code, streams the screen five times a second and carries out the technician's
// mouse, keyboard and file messages, keeping the help state up to date as it goes.
#pragma once

#include "agent/help_state.h"
#include "agent/relay_link.h"
#include "files/outgoing.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qd {
class ScreenSource;
class InputSink;
struct ScreenPoint;
namespace files {
class Inbox;
}
namespace wire {
struct Fraction;
struct Mouse;
struct Pointer;
struct Wheel;
struct Key;
struct Peer;
}  // namespace wire
}  // namespace qd

namespace qd::agent {

struct TickWake;
struct FileSweep;

// Status texts the session sets.
inline constexpr std::string_view kConnecting = "Connecting...";
inline constexpr std::string_view kCouldNotConnect = "Could not connect. Press Start again.";
inline constexpr std::string_view kCouldNotGetCode = "Could not get a code. Press Start again.";
inline constexpr std::string_view kGiveCode =
    "Give this code to Quarnell support. It works from any city.";
inline constexpr std::string_view kSupportJoined = "Connected. Support can see this screen.";
inline constexpr std::string_view kSupportLeft = "Support disconnected. Code is still active.";
inline constexpr std::string_view kStopped = "Stopped.";
inline constexpr std::string_view kRelayLost =
    "Connection to the relay was lost. Press Start for a new code.";

enum class MessageType { text, binary };

// The error writeCustomer returns while no connection is recorded; its message is
// "not connected".
boost::system::error_code notConnectedError();

struct AgentOptions {
  // The local relay: probed at probeHost:relayPort, started on relayListenHost:relayPort.
  std::string probeHost = "127.0.0.1";
  std::uint16_t relayPort = 8765;
  std::string relayListenHost = "0.0.0.0";
  Duration framePeriod = std::chrono::milliseconds(200);
  // An unchanged screen's frame is sent again this long after the last frame sent.
  Duration unchangedFramePeriod = std::chrono::seconds(1);
  // whenChanged: a frame goes out when the screen changed, and an unchanged one again after
  // unchangedFramePeriod and when a technician joins. everyTick: every tick captures, encodes
  // and sends, changed or not (how frames went before; kept for the frame benchmark).
  enum class FrameSending { whenChanged, everyTick };
  FrameSending frameSending = FrameSending::whenChanged;
  Duration writeLimit = std::chrono::seconds(30);
  // How often a session has the inbox end the transfers that have gone quiet.
  Duration fileSweepPeriod = std::chrono::seconds(1);
  DialOptions dial;
};

// One agent drives one help state. The program has one over `current` (programAgent());
// tests make their own over their own state, fakes and io_context.
//
// Threading: every member may be called from any thread. Sessions run as coroutines on
// strands of `io` (an io_context's own executor, so that the strands are plain values that
// threads can copy without shared, fence-counted executor objects); capture, scaling, encoding,
// input injection and file writing run on the agent's own worker threads and are awaited, so the
// I/O threads never wait for them. The seams passed in must outlive the agent; the agent must be
// destroyed before `io`'s io_context, after its sessions have ended or the io_context has stopped.
class HelpAgent {
 public:
  HelpAgent(helpState& state, boost::asio::io_context::executor_type io, ScreenSource& screen,
            InputSink& input, files::Inbox& inbox, AgentOptions options = {});
  ~HelpAgent();  // waits for work in progress on the worker threads
  HelpAgent(const HelpAgent&) = delete;
  HelpAgent& operator=(const HelpAgent&) = delete;

  helpState& state() { return state_; }

  // Session tasks and control readers that have not ended yet.
  int tasksRunning() const { return liveTasks_.load(); }

  // Starts a session with the relay at `relayURL` ("ws://..." or "wss://...") and returns at
  // once. Refused, with nothing changed, while a session runs. Sets HelpPhase::connecting with
  // "Connecting..." and keeps the code.
  void startHelp(std::string relayURL);

  // Closes the session's stop signal and connection (if any) and sets HelpPhase::stopped,
  // "------" and "Stopped." with running false, whether or not a session runs.
  void stopHelp();

  // The way out for a file that the person sends, tied to the session current at this call:
  // its messages go on that session's connection alone ("not connected" when it has none),
  // and its status texts are shown, keeping the code, only while that session is still
  // current, so an upload that Stop overtakes cannot replace "Stopped." or a later session's
  // texts.
  files::OutgoingLink outgoingLink();

  // Writes one whole message on the recorded connection, in turn with every other write on it
  // (the connection's write queue), within the write limit. Returns notConnectedError() when no
  // connection is recorded, or the write's error; after a failed write every later one on that
  // connection fails. `data` must stay valid until the returned awaitable completes.
  boost::asio::awaitable<boost::system::error_code> writeCustomer(MessageType type,
                                                                  std::string_view data);

  // Makes sure a relay listens on the local relay port: when a probe finds none, starts one in
  // this process (on `io`, for the rest of its life) and waits until it answers, giving up
  // after 30 more probes. Reports nothing.
  boost::asio::awaitable<void> ensureRelay();

  // The control reader of one session: reads messages from `conn` until reading fails or
  // `stop` is closed, and carries out mouse, pointer, wheel, key, shortcut, file and peer
  // messages (wire/control.h), one at a time in order. Runs on the connection's strand. A
  // message read after `stop` was closed is dropped. Reading that fails while the session is
  // current (the relay dropped the connection) ends the session as lost. When the reader ends,
  // the files still being received through it are deleted.
  boost::asio::awaitable<void> readControl(std::shared_ptr<RelayLink> conn,
                                           std::shared_ptr<StopSignal> stop,
                                           std::shared_ptr<FileSweep> sweep);

  // The status sink of the inbox passed in: shows `text`, keeping the code, only while the
  // session whose control reader is handing the inbox a message is still current, so a file
  // message still being written when Stop comes cannot replace "Stopped.".
  void reportFileStatus(std::string_view text);

 private:
  boost::asio::awaitable<void> sessionTask(std::string server, std::shared_ptr<StopSignal> stop);
  boost::asio::awaitable<void> runSession(const std::string& server,
                                          const std::shared_ptr<StopSignal>& stop,
                                          std::shared_ptr<RelayLink>& link);
  boost::asio::awaitable<void> frameLoop(std::shared_ptr<RelayLink> link,
                                         std::shared_ptr<StopSignal> stop);
  void cleanUp(const std::shared_ptr<StopSignal>& stop, const std::shared_ptr<RelayLink>& link);
  // The relay connection of a session nobody stopped has ended: when the session is still
  // current, shows HelpPhase::relayLost, "------" and kRelayLost and ends it (its stop signal
  // closed, running false).
  void connectionLost(const std::shared_ptr<StopSignal>& stop);
  // While the session lasts, has the inbox end its transfers that have gone quiet: every
  // fileSweepPeriod while a transfer is open, and not at all (asleep until a file message
  // wakes it) while none is.
  boost::asio::awaitable<void> sweepFiles(std::shared_ptr<StopSignal> stop,
                                          std::shared_ptr<FileSweep> sweep);
  boost::asio::awaitable<boost::system::error_code> writeOn(std::shared_ptr<RelayLink> link,
                                                            MessageType type,
                                                            std::string_view data);
  // Sets phase, status and (unless null) code only while `stop` is current.
  bool setIfCurrent(const std::shared_ptr<StopSignal>& stop, HelpPhase phase,
                    std::optional<std::string_view> code, std::string_view status);
  // Sets the status text alone, keeping phase and code, only while `stop` is current.
  bool showIfCurrent(const std::shared_ptr<StopSignal>& stop, std::string_view status);
  bool isCurrentLocked(const std::shared_ptr<StopSignal>& stop) const;  // under state_.mu
  void setFileSession(std::shared_ptr<StopSignal> stop);
  // The control reader's work for each kind of message. Input and files are handled on a
  // worker thread and awaited, so the session's strand never waits for the desktop or the disk:
  // inject carries out one input action there and resumes when it is done.
  boost::asio::awaitable<void> inject(std::function<void(InputSink&)> action);
  boost::asio::awaitable<void> onPeer(const wire::Peer& message,
                                      const std::shared_ptr<StopSignal>& stop);
  boost::asio::awaitable<void> onFile(const std::string& payload, std::uint64_t reader,
                                      const std::shared_ptr<StopSignal>& stop, FileSweep& sweep);
  // Runs `job` with the inbox on a worker thread, one inbox call at a time, with the file
  // status texts going to `stop`'s session.
  template <class Job>
  boost::asio::awaitable<void> withInbox(const std::shared_ptr<StopSignal>& stop, Job job);
  // A place on the picture as a pixel of the last capture (size 1 before any capture).
  ScreenPoint pixelAt(const wire::Fraction& at);
  // Runs `job` on a worker thread and resumes the caller on its own executor.
  template <class R, class Job>
  boost::asio::awaitable<R> onWorker(Job job);

  helpState& state_;
  boost::asio::io_context::executor_type io_;
  ScreenSource& screen_;
  InputSink& input_;
  files::Inbox& inbox_;
  // File messages are handed to the inbox one at a time, whichever session read them.
  std::mutex fileMu_;
  std::shared_ptr<StopSignal> fileSession_;  // under state_.mu; set while fileMu_ is held
  const AgentOptions options_;
  std::atomic<int> liveTasks_{0};
  std::atomic<std::uint64_t> readers_{0};  // numbers the control readers, for the inbox
  // Wakes the worker that waits out a still screen's ticks (see frameLoop) at a session's stop,
  // and for good when the agent goes. Shared: a stop signal may outlive the agent.
  std::shared_ptr<TickWake> tickWake_;
  // While the screen stands still one thread is the frame loop's; the others run the rest.
  boost::asio::thread_pool workers_{3};
};

// The program's agent: `current`, this machine's screen and input, and received files saved in
// Downloads/Quarnell with their status texts keeping the code. Call startProgramAgent once, at
// start, with the executor of the io_context that runs the program; the agent lives until exit.
// programAgent() is valid only after that call.
void startProgramAgent(boost::asio::io_context::executor_type io);
HelpAgent& programAgent();

}  // namespace qd::agent
