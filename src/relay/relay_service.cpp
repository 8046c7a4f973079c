#include "relay/relay_service.h"

#include "relay/frame_reader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace qd::relay {

namespace asio = boost::asio;

namespace {
// Large buffers given back since the last trim, past which the next check trims.
constexpr std::uint64_t kTrimAfterReleasedBytes = 64u << 20;

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
}  // namespace

std::unique_ptr<RelayService> RelayService::listen(const std::string& addr,
                                                   boost::system::error_code& ec) {
  std::unique_ptr<RelayService> service(new RelayService);
  // One event loop per core, each run by one thread: a room's connections share one of them,
  // so forwarding never hands work from one thread to another, and no loop has to wake another.
  // New connections are accepted on the main thread, which does nothing else: the event loop's
  // per-socket records, made as a socket is accepted and kept by the loop for reuse after it
  // closes, then sit together in the main thread's memory instead of one among every
  // connection's freed buffers, where each would hold a whole page that can never go back.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<asio::any_io_executor> executors;
  for (unsigned i = 0; i < threads; ++i) {
    service->loops_.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(service->loops_.back()->get_executor());
  }
  service->server_ = RelayServer::listen(service->accepting_.get_executor(), addr, {}, ec);
  if (!service->server_) return nullptr;
  service->server_->spreadOver(executors, /*eachRunByOneThread=*/true);
  return service;
}

void RelayService::stopAll() {
  accepting_.stop();
  for (auto& loop : loops_) loop->stop();
}

void RelayService::watchMemory() {
  // Memory that connections freed stays with the C library's allocator, scattered among live
  // blocks where it cannot give it back by itself: once most of the connections of a busy
  // spell have gone, or connections have given back large message buffers, hand it back to
  // the system.
  trimTimer_->expires_after(std::chrono::seconds(5));
  trimTimer_->async_wait([this](boost::system::error_code e) {
    if (e) return;
    const std::size_t open = server_->openConnections();
    peakConnections_ = std::max(peakConnections_, open);
    const std::uint64_t released = FrameReader::bytesReleased();
    if ((peakConnections_ >= 64 && open < peakConnections_ / 2) ||
        released - releasedAtTrim_ >= kTrimAfterReleasedBytes) {
      releaseFreedMemory();
      peakConnections_ = open;
      releasedAtTrim_ = released;
    }
    watchMemory();
  });
}

int RelayService::run() {
  int status = 0;
  asio::signal_set signals(accepting_, SIGINT, SIGTERM);
  signals.async_wait([this](boost::system::error_code, int) { stopAll(); });
  asio::co_spawn(accepting_, server_->serve(),
                 [this, &status](std::exception_ptr, boost::system::error_code e) {
                   if (e && e != asio::error::operation_aborted) {
                     std::fprintf(stderr, "quarnell-relay: %s\n", e.message().c_str());
                     status = 1;
                   }
                   stopAll();
                 });
  trimTimer_ = std::make_unique<asio::steady_timer>(accepting_);
  watchMemory();

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& loop : loops_) busy.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> pool;
  for (auto& loop : loops_) pool.emplace_back([&loop] { loop->run(); });
  accepting_.run();
  stopAll();
  for (auto& t : pool) t.join();
  return status;
}

}  // namespace qd::relay
