// A stand-in relay for the agent's tests: a WebSocket server on 127.0.0.1 that answers the
// customer hello with a reply chosen by the test (or with nothing), so a test can give the
// agent first replies that the real relay never sends and drop its connection at will.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qd::testing {

class FakeRelay {
 public:
  enum class After { close, silent, stall };

  // Listens on a free port. Each connection: upgrade, read one message (the hello), send
  // `reply` as a text message when set, then read and drop whatever comes until the
  // connection ends; with After::close and no reply, closes at once after the hello; with
  // After::stall, never reads again (the connection stays open).
  static std::unique_ptr<FakeRelay> start(std::optional<std::string> reply, After after);
  ~FakeRelay();

  std::uint16_t port() const;
  int connections() const;           // upgraded connections so far
  std::string firstMessage() const;  // the hello of the latest connection
  int messagesAfterHello() const;    // over all connections
  bool waitForHello(int count);      // until `count` hellos have arrived (20 s at most)
  void dropAll();                    // closes every TCP connection without a close frame
  void sendToAll(std::string data, bool binary = false);  // one message on every connection
  int lastCloseCode();  // close status of the last connection that ended (20 s)

  struct Impl;

 private:
  explicit FakeRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy that answers every CONNECT by tunnelling to 127.0.0.1:`port`, whatever the
// request named, and records the request line.
class FakeConnectProxy {
 public:
  static std::unique_ptr<FakeConnectProxy> start(std::uint16_t port);
  ~FakeConnectProxy();

  std::uint16_t port() const;
  std::string lastRequest() const;  // the request's header block, "" before any

  struct Impl;

 private:
  explicit FakeConnectProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A TLS front for a plain relay: accepts TLS on 127.0.0.1 with the given certificate chain
// and key (PEM files) and tunnels the decrypted bytes to 127.0.0.1:`port`.
class FakeTlsFront {
 public:
  // Null when the certificate or key cannot be loaded.
  static std::unique_ptr<FakeTlsFront> start(const std::string& certFile,
                                             const std::string& keyFile, std::uint16_t port);
  ~FakeTlsFront();

  std::uint16_t port() const;

  struct Impl;

 private:
  explicit FakeTlsFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qd::testing
