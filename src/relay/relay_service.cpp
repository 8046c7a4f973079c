#include "relay/relay_service.h"

#include "relay/descriptor_table.h"
#include "relay/frame_reader.h"
#include "relay/metrics_page.h"
#include "relay/process_figures.h"
#include "relay/relay_version.h"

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

std::string whatOf(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
}  // namespace

std::unique_ptr<RelayService> RelayService::start(const RelayCommandLine& options,
                                                  std::string clusterKey, std::string& error) {
  // Every connection takes a descriptor: the table is sized for a busy relay before any thread
  // runs (64 K slots, 0.5 MB of the kernel's memory), so it never grows while serving.
  reserveDescriptorTable(65536);
  std::unique_ptr<RelayService> service(new RelayService);
  service->log_ = std::make_shared<EventLog>(stderr, options.quiet);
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
    // A loop makes its descriptors (epoll, its wake-up eventfd, its timerfd) with its first
    // timer or socket. Made now, so that a loop's first room does not need descriptors at a
    // moment when they may have run out.
    asio::steady_timer(*service->loops_.back());
  }
  RelayOptions relayOptions;
  relayOptions.events = service->log_;
  relayOptions.countForwarding = options.metrics.has_value();
  relayOptions.trustedProxies = options.trustProxy;
  std::string redisText;
  if (options.redis) {
    const auto& [host, port] = *options.redis;
    redisText = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                std::to_string(port);
    cluster::DirectorySettings settings;
    settings.redisHost = host;
    settings.redisPort = port;
    settings.maxCodeMisses = relayOptions.maxCodeMisses;
    settings.codeMissWindow = relayOptions.codeMissWindow;
    std::weak_ptr<EventLog> log = service->log_;
    settings.changed = [log, redisText](bool reachable, std::string_view what) {
      auto l = log.lock();
      if (!l) return;
      if (reachable) {
        l->directoryUp(redisText);
      } else {
        l->directoryDown(redisText, what);
      }
    };
    settings.error = [log](std::string_view what) {
      if (auto l = log.lock()) l->error(what);
    };
    service->directory_ =
        cluster::RedisDirectory::make(service->accepting_.get_executor(), std::move(settings));
    relayOptions.directory = service->directory_;
    relayOptions.hopKey = std::move(clusterKey);
  }
  boost::system::error_code ec;
  service->server_ = RelayServer::listen(service->accepting_.get_executor(), options.listen,
                                         std::move(relayOptions), ec);
  if (!service->server_) {
    error = "cannot listen on " + options.listen + ": " + ec.message();
    return nullptr;
  }
  service->server_->spreadOver(executors, /*eachRunByOneThread=*/true);
  if (service->directory_) {
    std::string advertise =
        options.advertise.value_or("ws://" + endpointText(service->server_->localEndpoint()));
    service->clusterFields_ = {{"redis", redisText}, {"advertise", advertise}};
    service->directory_->start(std::move(advertise));
  }
  if (options.metrics) {
    std::weak_ptr<RelayServer> server = service->server_;
    MetricsServer::Pages pages{
        [server] {
          auto s = server.lock();
          return s ? metricsPage(s->figures(), readProcessFigures(), kRelayVersion) : std::string();
        },
        [server] {
          auto s = server.lock();
          return s && s->healthy();
        }};
    service->metrics_ = MetricsServer::listen(service->accepting_.get_executor(), *options.metrics,
                                              std::move(pages), ec);
    if (!service->metrics_) {
      error = "cannot listen on " + *options.metrics + ": " + ec.message();
      return nullptr;
    }
  }
  return service;
}

std::optional<asio::ip::tcp::endpoint> RelayService::metricsEndpoint() const {
  if (!metrics_) return std::nullopt;
  return metrics_->localEndpoint();
}

void RelayService::runLoop(asio::io_context& loop) {
  // Whatever a handler throws (a system call out of resources) ends that handler's task, not
  // the relay: the loop goes on.
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      log_->error("a task failed: " + whatOf(std::current_exception()));
    }
  }
}

void RelayService::stopAll() {
  if (metrics_) metrics_->close();
  if (directory_) directory_->stop();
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
  EventLog::Fields started{{"listen", endpointText(endpoint())},
                           {"version", std::string(kRelayVersion)}};
  if (auto m = metricsEndpoint()) started.emplace_back("metrics", endpointText(*m));
  started.insert(started.end(), clusterFields_.begin(), clusterFields_.end());
  log_->started(started);
  asio::signal_set signals(accepting_, SIGINT, SIGTERM);
  signals.async_wait([this](boost::system::error_code e, int signal) {
    if (!e) stopCause_ = signal == SIGINT ? "SIGINT" : "SIGTERM";
    stopAll();
  });
  asio::co_spawn(
      accepting_, server_->serve(),
      [this, &status](std::exception_ptr thrown, boost::system::error_code e) {
        if (thrown) e = asio::error::fault;
        if (e && e != asio::error::operation_aborted) {
          log_->error("accepting connections failed: " + (thrown ? whatOf(thrown) : e.message()));
          stopCause_ = "error";
          status = 1;
        }
        stopAll();
      });
  if (metrics_) {
    asio::co_spawn(accepting_, metrics_->serve(),
                   [this](std::exception_ptr thrown, boost::system::error_code e) {
                     // The relay goes on without its figures.
                     if (thrown) {
                       log_->error("the metrics listener failed: " + whatOf(thrown));
                     } else if (e && e != asio::error::operation_aborted) {
                       log_->error("the metrics listener failed: " + e.message());
                     }
                   });
  }
  trimTimer_ = std::make_unique<asio::steady_timer>(accepting_);
  watchMemory();

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& loop : loops_) busy.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> pool;
  for (auto& loop : loops_) pool.emplace_back([this, &loop] { runLoop(*loop); });
  runLoop(accepting_);
  stopAll();
  for (auto& t : pool) t.join();
  log_->stopped({{"cause", stopCause_}});
  return status;
}

}  // namespace qd::relay
