// A WebSocket client for tests: connects to a relay, sends whole messages and collects what
// arrives on a thread of its own, so a test can wait for the next message with a time limit
// or check that none comes, without breaking the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qd::testing {

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WsTestClient {
 public:
  // Connects to ws://127.0.0.1:port/path, from `localAddress` when not empty (any
  // 127.x.y.z). Returns null when the connection or the upgrade fails.
  static std::unique_ptr<WsTestClient> connect(std::uint16_t port, std::string path = "/",
                                               std::string localAddress = "");
  ~WsTestClient();

  // Sends one whole message; false when the write failed.
  bool sendText(std::string data);
  bool sendBinary(std::string data);
  // Starts a send and returns at once; sendsCompleted() counts those finished.
  void sendBinaryAsync(std::string data);
  int sendsCompleted() const;

  // The next message, or nullopt when none arrives within `timeout` or the connection ended.
  std::optional<WsMessage> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next message's text, or "" (for tests that compare texts).
  std::string nextText(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Waits until the connection has ended; true when it did within `timeout`.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The close code the peer sent in its close frame (0 when it sent none).
  int closeCode() const;

  // Stops reading from the socket (its buffers then fill up), to play a stalled peer, from the
  // next message on; resumeReading() reads again.
  void stopReading();
  void resumeReading();
  // Writes `bytes` to the socket as they are (part of a frame, a ping written by hand...).
  bool sendRaw(std::string bytes);
  // Closes the TCP connection without a close frame.
  void drop();

  struct Impl;

 private:
  explicit WsTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qd::testing
