// relay_floor: the floor the relay benchmark compares against. A plain TCP forwarder that
// pairs two connections by room number and copies bytes between them, nothing else: no
// framing, no unmasking, no validation. One epoll loop per thread, one thread per core by
// default; each pair lives on one thread.
//
//   relay_floor [--listen HOST:PORT] [--threads N] [--buffer BYTES]
//
// A client sends an 8-byte hello ("QDFL" and a 32-bit room number, see relay_bench_wire.h);
// when the second client of a room arrives, both get one byte and from then on every byte of
// one goes to the other.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay_bench_wire.h"

namespace {

using qd::bench::kFloorHello;
using qd::bench::kFloorPaired;

struct Pair;

// One direction of a pair: bytes read from `from` wait in `buf` until written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::unique_ptr<char[]> buf;
  std::size_t head = 0;
  std::size_t tail = 0;
};

struct Side {
  Pair* pair;
  int index;  // 0 or 1
};

struct Pair {
  int fd[2];
  Direction dir[2];  // dir[i] reads fd[i] and writes fd[1 - i]
  Side side[2];
  bool dead = false;
};

std::size_t gBufferBytes = 256 * 1024;

void closePair(Pair& p) {
  if (p.dead) return;
  p.dead = true;
  ::close(p.fd[0]);
  ::close(p.fd[1]);
}

// Moves bytes one way until the source has none or the destination takes none.
void pump(Pair& p, Direction& d) {
  for (;;) {
    if (p.dead) return;
    if (d.head < d.tail) {
      ssize_t w = ::send(d.to, d.buf.get() + d.head, d.tail - d.head, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) closePair(p);
        return;
      }
      d.head += static_cast<std::size_t>(w);
      continue;
    }
    d.head = d.tail = 0;
    ssize_t r = ::recv(d.from, d.buf.get(), gBufferBytes, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) closePair(p);
      return;
    }
    if (r == 0) {
      closePair(p);
      return;
    }
    d.tail = static_cast<std::size_t>(r);
  }
}

class Worker {
 public:
  Worker() : ep_(epoll_create1(EPOLL_CLOEXEC)) {}

  // Called from the accepting thread; the pair is this worker's from here on.
  void adopt(Pair* p) {
    {
      std::lock_guard lock(mu_);
      adopted_.push_back(p);
    }
    for (int i = 0; i < 2; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.ptr = &p->side[i];
      epoll_ctl(ep_, EPOLL_CTL_ADD, p->fd[i], &ev);
    }
  }

  void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 1000);
      for (int i = 0; i < n; ++i) {
        auto* s = static_cast<Side*>(events[i].data.ptr);
        Pair& p = *s->pair;
        // Either direction may move: this side became readable or writable.
        pump(p, p.dir[s->index]);
        pump(p, p.dir[1 - s->index]);
      }
      reap();
    }
  }

 private:
  void reap() {
    std::lock_guard lock(mu_);
    for (auto it = adopted_.begin(); it != adopted_.end();) {
      if ((*it)->dead) {
        delete *it;
        it = adopted_.erase(it);
      } else {
        ++it;
      }
    }
  }

  int ep_;
  std::mutex mu_;
  std::vector<Pair*> adopted_;  // guarded by mu_; only this worker deletes
};

bool readFull(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    ssize_t r = ::recv(fd, out + have, n - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    have += static_cast<std::size_t>(r);
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: relay_floor [--listen HOST:PORT] [--threads N] [--buffer BYTES]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listenAddr = "127.0.0.1:0";
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc)
      listenAddr = argv[++i];
    else if (a == "--threads" && i + 1 < argc)
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--buffer" && i + 1 < argc)
      gBufferBytes = std::strtoull(argv[++i], nullptr, 10);
    else
      return usage();
  }
  auto colon = listenAddr.rfind(':');
  if (colon == std::string::npos || threads == 0 || gBufferBytes == 0) return usage();

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(listenAddr.c_str() + colon + 1)));
  if (inet_pton(AF_INET, listenAddr.substr(0, colon).c_str(), &addr.sin_addr) != 1) return usage();
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 1024) != 0) {
    std::fprintf(stderr, "relay_floor: cannot listen on %s: %s\n", listenAddr.c_str(),
                 std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  std::printf("relay_floor listening on %s:%u\n", host, ntohs(addr.sin_port));
  std::fflush(stdout);

  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
  for (auto& w : workers) std::thread([w = w.get()] { w->run(); }).detach();

  // Pairing happens here, on blocking sockets: it is not what is measured.
  std::unordered_map<std::uint32_t, int> waiting;
  std::size_t next = 0;
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      std::fprintf(stderr, "relay_floor: accept: %s\n", std::strerror(errno));
      return 1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t hello[kFloorHello];
    std::uint32_t room;
    if (!readFull(fd, hello, sizeof hello) || !qd::bench::parseFloorHello(hello, room)) {
      ::close(fd);
      continue;
    }
    auto it = waiting.find(room);
    if (it == waiting.end()) {
      waiting.emplace(room, fd);
      continue;
    }
    auto* p = new Pair;
    p->fd[0] = it->second;
    p->fd[1] = fd;
    waiting.erase(it);
    for (int i = 0; i < 2; ++i) {
      timeval none{0, 0};
      setsockopt(p->fd[i], SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      ::send(p->fd[i], &kFloorPaired, 1, MSG_NOSIGNAL);
      fcntl(p->fd[i], F_SETFL, fcntl(p->fd[i], F_GETFL) | O_NONBLOCK);
      p->dir[i].from = p->fd[i];
      p->dir[i].to = p->fd[1 - i];
      p->dir[i].buf.reset(new char[gBufferBytes]);
      p->side[i] = Side{p, i};
    }
    workers[next++ % workers.size()]->adopt(p);
  }
}
