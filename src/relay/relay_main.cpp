// quarnell-relay: the session relay alone, for a support organisation's own server.
//   quarnell-relay [--listen HOST:PORT]     (default 0.0.0.0:8765; port 0 picks a free one)
#include "platform/console_output.h"
#include "relay/frame_reader.h"
#include "relay/relay.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
// Large buffers given back since the last trim, past which the next check trims.
constexpr std::uint64_t kTrimAfterReleasedBytes = 64u << 20;

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

int usage(FILE* out) {
  std::fprintf(out, "usage: quarnell-relay [--listen HOST:PORT]   (default 0.0.0.0:8765)\n");
  return out == stdout ? 0 : 2;
}
}  // namespace

int main(int argc, char** argv) {
  qd::platform::writeStdoutAsBytes();
  std::string listenAddr = "0.0.0.0:8765";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--listen") && i + 1 < argc) {
      listenAddr = argv[++i];
    } else if (!std::strncmp(argv[i], "--listen=", 9)) {
      listenAddr = argv[i] + 9;
    } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      return usage(stdout);
    } else {
      return usage(stderr);
    }
  }

  // One event loop per core, each run by one thread: a room's connections share one of them,
  // so forwarding never hands work from one thread to another, and no loop has to wake another.
  // New connections are accepted on the main thread, which does nothing else: the event loop's
  // per-socket records, made as a socket is accepted and kept by the loop for reuse after it
  // closes, then sit together in the main thread's memory instead of one among every
  // connection's freed buffers, where each would hold a whole page that can never go back.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::any_io_executor> executors;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    executors.push_back(loops.back()->get_executor());
  }
  boost::asio::io_context ioc(1);
  boost::system::error_code ec;
  auto server = qd::relay::RelayServer::listen(ioc.get_executor(), listenAddr, {}, ec);
  if (!server) {
    std::fprintf(stderr, "quarnell-relay: cannot listen on %s: %s\n", listenAddr.c_str(),
                 ec.message().c_str());
    return 1;
  }
  server->spreadOver(executors, /*eachRunByOneThread=*/true);
  auto endpoint = server->localEndpoint();
  std::printf("quarnell-relay listening on %s\n", qd::relay::endpointText(endpoint).c_str());
  std::fflush(stdout);

  auto stopAll = [&] {
    ioc.stop();
    for (auto& loop : loops) loop->stop();
  };
  int status = 0;
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) { stopAll(); });
  boost::asio::co_spawn(ioc, server->serve(), [&](std::exception_ptr, boost::system::error_code e) {
    if (e && e != boost::asio::error::operation_aborted) {
      std::fprintf(stderr, "quarnell-relay: %s\n", e.message().c_str());
      status = 1;
    }
    stopAll();
  });

  // Memory that connections freed stays with the C library's allocator, scattered among live
  // blocks where it cannot give it back by itself: once most of the connections of a busy
  // spell have gone, or connections have given back large message buffers, hand it back to
  // the system.
  boost::asio::steady_timer trimTimer(ioc);
  std::size_t peak = 0;
  std::uint64_t releasedAtTrim = 0;
  std::function<void()> watchMemory = [&] {
    trimTimer.expires_after(std::chrono::seconds(5));
    trimTimer.async_wait([&](boost::system::error_code e) {
      if (e) return;
      std::size_t open = server->openConnections();
      peak = std::max(peak, open);
      const std::uint64_t released = qd::relay::FrameReader::bytesReleased();
      if ((peak >= 64 && open < peak / 2) || released - releasedAtTrim >= kTrimAfterReleasedBytes) {
        releaseFreedMemory();
        peak = open;
        releasedAtTrim = released;
      }
      watchMemory();
    });
  };
  watchMemory();

  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy;
  for (auto& loop : loops) busy.push_back(boost::asio::make_work_guard(*loop));
  std::vector<std::thread> pool;
  for (auto& loop : loops) pool.emplace_back([&loop] { loop->run(); });
  ioc.run();
  stopAll();
  for (auto& t : pool) t.join();
  // Connections left open belong to several loops and refer to one another; tearing the loops
  // down one by one would destroy some of them while others still point in. Nothing is left to
  // save, so the process ends here.
  std::fflush(nullptr);
  std::_Exit(status);
}
