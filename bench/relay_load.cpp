// relay_load: the relay benchmark's load generator and meter. It opens `--rooms` rooms on
// a relay (WebSocket) or on the TCP floor (relay_floor), then each customer sends messages of
// `--size` bytes to its technician, as fast as the server takes them or at `--rate` per
// second, and every technician times each message from the stamp in its first bytes (send
// time taken when the customer starts writing it) to the moment its last byte is read.
// Over the measuring window it also reads the server's CPU time and memory from /proc.
//
//   relay_load --target ws|tcp --connect HOST:PORT --server-pid PID --rooms N --size BYTES
//              [--text] [--rate PER_SECOND] [--warmup S] [--duration S] [--label TEXT]
//              [--tech-connect HOST:PORT] [--tech-pid PID] [--joins-at-once]
//
// --tech-connect: technicians connect there instead of --connect (another node of a cluster);
// --tech-pid: a second server process (that node) whose CPU and memory are read over the window
// as the first one's are, printed as the tech_srv_* fields; --joins-at-once (WebSocket only):
// every technician's hello is written in one pass once all rooms have their customer, so that
// the join times are those of joins in parallel (by default each room is set up whole before the
// next, and each join happens alone). A join is timed from the technician's hello being written to
// its
// {"status":"ok","type":"peer"} being read, at set-up, outside the window.
//
// Prints one line of key=value fields (see the end of main). Exits 1 when any message came
// wrong (size, type, order, or from another room: each stamp carries its room's number) or
// nothing arrived in the window.
//
// Customers run on one thread and technicians on another, each an epoll loop over
// non-blocking sockets; customers write a shared body with writev, so the generator's own
// cost is one copy into the kernel per byte sent and one copy out per byte received.
#include "relay_bench_wire.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace qd::bench;

struct Endpoint {
  std::string host = "127.0.0.1";
  int port = 0;
};

struct Options {
  bool ws = true;
  Endpoint server;
  Endpoint techServer;  // where technicians connect; port 0: the same as `server`
  int serverPid = 0;
  int techPid = 0;  // 0: none
  bool joinsAtOnce = false;
  int rooms = 1;
  std::size_t size = 60'000;
  bool text = false;
  double rate = 0;  // messages per second per room; 0: as fast as the server takes them
  double warmup = 1.0;
  double duration = 4.0;
  double noopEvery = 20.0;  // technicians' keep-alive, for the relay's 60 s read timeout
  std::string label;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_load: %s\n", what.c_str());
  std::exit(2);
}

// ---- Server's resources --------------------------------------------------------------
// CPU time (user + system, all threads) from the process CPU clock: the same sum as
// utime + stime in /proc/PID/stat, at nanosecond rather than tick resolution.
double serverCpuClock(int pid) {
  clockid_t clk;
  if (clock_getcpuclockid(pid, &clk) != 0) die("no CPU clock for the server process");
  timespec ts;
  if (clock_gettime(clk, &ts) != 0) die("cannot read the server's CPU clock");
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double serverCpuStat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) die("cannot read /proc/PID/stat");
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15: utime, stime
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "VmHWM:" style line of /proc/PID/status, in MB.
double serverMemMb(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  }
  return -1;
}

// The machine's 1-minute load average: other work competing with the run.
double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

double ownCpu() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](timeval tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// ---- Sockets -------------------------------------------------------------------------
int connectTo(const Endpoint& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(to.port));
  if (inet_pton(AF_INET, to.host.c_str(), &addr.sin_addr) != 1) die("bad host " + to.host);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};  // setup only: no step may hang
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void sendAll(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die(std::string("send: ") + std::strerror(errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void sendWsText(int fd, std::string_view text) {
  std::uint8_t hdr[kMaxWsHeader];
  std::string frame(reinterpret_cast<char*>(hdr), wsClientHeader(hdr, true, text.size()));
  const std::size_t at = frame.size();
  frame += text;
  wsMask(frame.data() + at, text.size());
  sendAll(fd, frame.data(), frame.size());
}

void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  timeval none{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
}

// One WebSocket connection during setup: its reader, and messages read but not yet taken.
struct WsSetup {
  int fd;
  WsReader reader;
  std::deque<std::string> got;

  std::string next() {
    while (got.empty()) {
      std::uint8_t buf[4096];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) die("relay closed or timed out during setup");
      feed(buf, static_cast<std::size_t>(r));
    }
    std::string m = std::move(got.front());
    got.pop_front();
    return m;
  }
  void feed(const std::uint8_t* p, std::size_t n) {
    bool ok = reader.feed(p, n, [&](const Message& m) { got.emplace_back(m.prefixView()); });
    if (!ok) die("bad frame from relay during setup");
  }
};

std::string jsonString(const std::string& msg, const std::string& key) {
  std::string pat = "\"" + key + "\":\"";
  auto at = msg.find(pat);
  if (at == std::string::npos) return "";
  at += pat.size();
  return msg.substr(at, msg.find('"', at) - at);
}

// ---- Load ----------------------------------------------------------------------------
// The stamp's 48-bit sequence number holds the room's number above kRoomShift bits, so a
// technician can tell a message of another room from one of its own.
constexpr int kRoomShift = 28;
constexpr std::uint64_t kSeqMask = (std::uint64_t{1} << kRoomShift) - 1;

struct Customer {
  std::uint64_t room = 0;
  int fd = -1;
  bool writable = true;
  bool busy = false;  // a message is partly written
  std::uint64_t seq = 0;
  std::uint64_t due = 0;  // rate mode: when the next message starts
  std::uint8_t hdr[kMaxWsHeader];
  std::size_t hdrLen = 0;
  char stamp[kStampBytes];
  std::uint64_t written = 0;  // of the current message, header included
};

struct Tech {
  std::uint64_t room = 0;
  int fd = -1;
  WsReader ws;
  TcpReader tcp;
  std::uint64_t expectSeq = 0;
};

struct Sample {
  std::uint64_t at;       // when the last byte was read
  std::uint64_t latency;  // ns since the customer started writing it
};

class Load {
 public:
  explicit Load(const Options& o) : o_(o) {
    body_.resize(o.size - kStampBytes);
    // Base64-like ASCII for text messages (file chunks); any bytes would do for binary.
    for (std::size_t i = 0; i < body_.size(); ++i) {
      body_[i] = o.text ? kBase64[(i * 7 + i / 64) & 63] : static_cast<char>(i * 131 + 7);
    }
    static_assert(kStampBytes % 4 == 0, "the body starts at the masking key's first byte");
    if (o.ws) wsMask(body_.data(), body_.size(), kStampBytes);
    period_ = o.rate > 0 ? static_cast<std::uint64_t>(1e9 / o.rate) : 0;
    scratch_.reset(new std::uint8_t[kScratch]);
  }

  void setup() {
    if (o_.ws && o_.joinsAtOnce) return setupJoinsAtOnce();
    for (int i = 0; i < o_.rooms; ++i) {
      auto c = std::make_unique<Customer>();
      auto t = std::make_unique<Tech>();
      c->room = t->room = static_cast<std::uint64_t>(i);
      c->fd = connectTo(o_.server);
      if (o_.ws) {
        setupWsRoom(*c, *t);
      } else {
        std::uint8_t hello[kFloorHello];
        floorHello(hello, static_cast<std::uint32_t>(i));
        sendAll(c->fd, hello, sizeof hello);
        t->fd = connectTo(o_.techServer);
        std::uint64_t asked = nowNs();
        sendAll(t->fd, hello, sizeof hello);
        for (int fd : {t->fd, c->fd}) {
          std::uint8_t b = 0;
          if (::recv(fd, &b, 1, MSG_WAITALL) != 1 || b != kFloorPaired) die("floor did not pair");
          if (fd == t->fd) joins_.push_back(nowNs() - asked);
        }
      }
      setNonBlocking(c->fd);
      setNonBlocking(t->fd);
      customers_.push_back(std::move(c));
      techs_.push_back(std::move(t));
    }
  }

  void start() {
    std::uint64_t now = nowNs();
    for (std::size_t i = 0; i < customers_.size(); ++i) {
      // Rooms start evenly spread over one period, as independent sessions would.
      customers_[i]->due = now + (period_ * i) / customers_.size();
    }
    sender_ = std::thread([this] { sendLoop(); });
    receiver_ = std::thread([this] { receiveLoop(); });
  }

  void stop() {
    stop_ = true;
    sender_.join();
    receiver_.join();
    for (auto& c : customers_) ::close(c->fd);
    for (auto& t : techs_) ::close(t->fd);
  }

  // Bytes the technicians have read so far, framing included.
  std::uint64_t bytesIn() const { return bytesIn_.load(std::memory_order_relaxed); }
  // Rooms whose technician has had at least one whole message.
  int roomsFlowing() const { return roomsFlowing_.load(std::memory_order_relaxed); }
  const std::vector<Sample>& samples() const { return samples_; }
  std::uint64_t errors() const { return errors_; }
  const std::string& firstError() const { return firstError_; }
  // Each room's join at set-up, in ns.
  const std::vector<std::uint64_t>& joins() const { return joins_; }

 private:
  static constexpr std::size_t kScratch = 1 << 20;

  void setupWsRoom(Customer& c, Tech& t) {
    WsSetup cs = openCustomer(c);
    std::string code = jsonString(cs.next(), "code");
    if (code.size() != 6) die("no code from relay");

    WsSetup ts = openTech(t);
    std::uint64_t asked = nowNs();
    sendWsText(t.fd, techHello(code));
    std::string admitted = ts.next();
    joins_.push_back(nowNs() - asked);
    finishWsRoom(cs, ts, admitted, t);
  }

  // Every room's customer first, one by one; then every technician's connection; then all the
  // technicians' hellos in one pass, each reply read as it comes (on another thread, so that a
  // reply is not left waiting while hellos are still being written).
  void setupJoinsAtOnce() {
    std::vector<WsSetup> cs, ts;
    std::vector<std::string> codes;
    for (int i = 0; i < o_.rooms; ++i) {
      auto c = std::make_unique<Customer>();
      c->room = static_cast<std::uint64_t>(i);
      cs.push_back(openCustomer(*c));
      codes.push_back(jsonString(cs.back().next(), "code"));
      if (codes.back().size() != 6) die("no code from relay");
      customers_.push_back(std::move(c));
    }
    for (int i = 0; i < o_.rooms; ++i) {
      auto t = std::make_unique<Tech>();
      t->room = static_cast<std::uint64_t>(i);
      ts.push_back(openTech(*t));
      if (!ts.back().got.empty()) die("unexpected message during setup");
      techs_.push_back(std::move(t));
    }

    std::vector<std::uint64_t> asked(ts.size()), answered(ts.size());
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < ts.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, ts[i].fd, &ev);
    }
    std::thread reader([&] {
      std::vector<epoll_event> events(256);
      std::size_t left = ts.size();
      std::uint64_t giveUp = nowNs() + 10'000'000'000;
      while (left > 0) {
        if (nowNs() > giveUp) die("technicians not admitted within 10 s");
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
          std::size_t i = events[k].data.u64;
          std::uint8_t buf[4096];
          ssize_t r = ::recv(ts[i].fd, buf, sizeof buf, MSG_DONTWAIT);
          if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (r <= 0) die("relay closed a technician during setup");
          ts[i].feed(buf, static_cast<std::size_t>(r));
          if (!ts[i].got.empty()) {
            answered[i] = nowNs();
            epoll_ctl(ep, EPOLL_CTL_DEL, ts[i].fd, nullptr);
            --left;
          }
        }
      }
    });
    for (std::size_t i = 0; i < ts.size(); ++i) {
      asked[i] = nowNs();
      sendWsText(ts[i].fd, techHello(codes[i]));
    }
    reader.join();
    ::close(ep);

    for (std::size_t i = 0; i < ts.size(); ++i) {
      joins_.push_back(answered[i] - asked[i]);
      std::string admitted = ts[i].next();
      finishWsRoom(cs[i], ts[i], admitted, *techs_[i]);
      setNonBlocking(customers_[i]->fd);
      setNonBlocking(techs_[i]->fd);
    }
  }

  WsSetup openCustomer(Customer& c) {
    c.fd = connectTo(o_.server);
    WsSetup cs{c.fd, {}, {}};
    std::string extra;
    if (auto err = wsClientUpgrade(c.fd, o_.server.host, extra); !err.empty()) die(err);
    cs.feed(reinterpret_cast<const std::uint8_t*>(extra.data()), extra.size());
    sendWsText(c.fd, R"({"role":"customer"})");
    return cs;
  }

  WsSetup openTech(Tech& t) {
    t.fd = connectTo(o_.techServer);
    WsSetup ts{t.fd, {}, {}};
    std::string extra;
    if (auto err = wsClientUpgrade(t.fd, o_.techServer.host, extra); !err.empty()) die(err);
    ts.feed(reinterpret_cast<const std::uint8_t*>(extra.data()), extra.size());
    return ts;
  }

  static std::string techHello(const std::string& code) {
    return R"({"role":"tech","code":")" + code + "\"}";
  }

  // `admitted`: the technician's first message, read.
  void finishWsRoom(WsSetup& cs, WsSetup& ts, const std::string& admitted, Tech& t) {
    if (jsonString(admitted, "status") != "ok" || jsonString(admitted, "type") != "peer") {
      die("tech not admitted: " + admitted);
    }
    if (jsonString(cs.next(), "status") != "joined") die("customer not told of the join");
    if (!cs.got.empty() || !ts.got.empty()) die("unexpected message during setup");
    t.ws = ts.reader;  // carries any partial frame on
  }

  // ---- Customers ----
  void startMessage(Customer& c, std::uint64_t now) {
    c.hdrLen = o_.ws ? wsClientHeader(c.hdr, o_.text, o_.size)
                     : tcpHeader(c.hdr, o_.text, static_cast<std::uint32_t>(o_.size));
    writeStamp(c.stamp, now, (c.room << kRoomShift) | (c.seq++ & kSeqMask));
    if (o_.ws) wsMask(c.stamp, kStampBytes);
    c.written = 0;
    c.busy = true;
  }

  // Writes the current message on; false when the socket takes no more for now.
  bool writeOn(Customer& c) {
    iovec iov[3] = {{c.hdr, c.hdrLen}, {c.stamp, kStampBytes}, {body_.data(), body_.size()}};
    std::uint64_t total = c.hdrLen + o_.size;
    while (c.written < total) {
      std::uint64_t skip = c.written;
      int first = 0;
      while (skip >= iov[first].iov_len) skip -= iov[first++].iov_len;
      iovec part[3];
      int n = 0;
      for (int i = first; i < 3; ++i) part[n++] = iov[i];
      part[0].iov_base = static_cast<char*>(part[0].iov_base) + skip;
      part[0].iov_len -= skip;
      ssize_t w = ::writev(c.fd, part, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          c.writable = false;
          return false;
        }
        fail(std::string("customer write: ") + std::strerror(errno));
        c.writable = false;
        return false;
      }
      c.written += static_cast<std::uint64_t>(w);
    }
    c.busy = false;
    return true;
  }

  void pumpCustomer(Customer& c, std::uint64_t now) {
    while (c.writable && !stop_) {
      if (!c.busy) {
        if (period_ && now < c.due) return;
        if (period_) {
          // Late by more than a period: the server is the limit; start the schedule afresh.
          c.due = (now > c.due + period_) ? now + period_ : c.due + period_;
        }
        startMessage(c, period_ ? now : nowNs());
      }
      if (!writeOn(c) || period_) return;
    }
  }

  void sendLoop() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (auto& c : customers_) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
      ev.data.ptr = c.get();
      epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    }
    std::vector<epoll_event> events(256);
    std::uint64_t now = nowNs();
    while (!stop_) {
      for (auto& c : customers_) pumpCustomer(*c, now);
      timespec timeout{0, 100'000'000};
      if (period_) {
        std::uint64_t next = UINT64_MAX;
        for (auto& c : customers_) {
          if (!c->busy) next = std::min(next, c->due);
        }
        now = nowNs();
        std::uint64_t wait = next > now ? std::min<std::uint64_t>(next - now, 100'000'000) : 0;
        timeout = {0, static_cast<long>(wait)};
      }
      int n = epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Customer*>(events[i].data.ptr);
        if (events[i].events & EPOLLIN) drainDiscard(c->fd);
        if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) c->writable = true;
      }
      now = nowNs();
    }
    ::close(ep);
  }

  // What technicians send their customers (keep-alives) is not measured.
  void drainDiscard(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  // ---- Technicians ----
  void receiveLoop() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (auto& t : techs_) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.ptr = t.get();
      epoll_ctl(ep, EPOLL_CTL_ADD, t->fd, &ev);
    }
    samples_.reserve(1 << 16);
    std::vector<epoll_event> events(256);
    std::uint64_t lastNoop = nowNs();
    while (!stop_) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) readTech(*static_cast<Tech*>(events[i].data.ptr));
      if (o_.ws && nowNs() - lastNoop > static_cast<std::uint64_t>(o_.noopEvery * 1e9)) {
        lastNoop = nowNs();
        for (auto& t : techs_) sendNoop(*t);
      }
    }
    ::close(ep);
  }

  void sendNoop(Tech& t) {
    static const std::string frame = [] {
      std::string text = R"({"type":"noop"})";
      std::uint8_t hdr[kMaxWsHeader];
      std::string frame(reinterpret_cast<char*>(hdr), wsClientHeader(hdr, true, text.size()));
      const std::size_t at = frame.size();
      frame += text;
      wsMask(frame.data() + at, text.size());
      return frame;
    }();
    // A 21-byte write into a socket the technician never fills: it goes whole or not at all.
    if (::send(t.fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size())) {
      fail("technician keep-alive not sent");
    }
  }

  void readTech(Tech& t) {
    for (;;) {
      ssize_t r = ::recv(t.fd, scratch_.get(), kScratch, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) fail(std::string("technician read: ") + std::strerror(errno));
        return;
      }
      if (r == 0) {
        if (!stop_) fail("server closed a technician's connection");
        return;
      }
      bytesIn_.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
      std::uint64_t now = nowNs();
      auto onMessage = [&](const Message& m) { received(t, m, now); };
      bool ok = o_.ws ? t.ws.feed(scratch_.get(), static_cast<std::size_t>(r), onMessage)
                      : t.tcp.feed(scratch_.get(), static_cast<std::size_t>(r), onMessage);
      if (!ok) {
        fail("bad framing from server");
        return;
      }
    }
  }

  void received(Tech& t, const Message& m, std::uint64_t now) {
    std::uint64_t sent, seq;
    if (m.kind != (o_.text ? Kind::text : Kind::binary) || m.size != o_.size) {
      fail("message of wrong type or size: " + std::to_string(m.size) + " bytes");
      return;
    }
    if (m.prefixSize < kStampBytes ||
        !readStamp(reinterpret_cast<const char*>(m.prefix), sent, seq)) {
      fail("message without a stamp");
      return;
    }
    if ((seq >> kRoomShift) != t.room) {
      fail("message of room " + std::to_string(seq >> kRoomShift) + " reached room " +
           std::to_string(t.room));
      return;
    }
    seq &= kSeqMask;
    if (seq != (t.expectSeq & kSeqMask)) {
      fail("message out of order: " + std::to_string(seq) + " for " + std::to_string(t.expectSeq));
    }
    if (t.expectSeq == 0) roomsFlowing_.fetch_add(1, std::memory_order_relaxed);
    t.expectSeq = seq + 1;
    samples_.push_back(Sample{now, elapsedSince(sent, now)});
  }

  // Called by both threads.
  void fail(const std::string& what) {
    std::lock_guard lock(errorMu_);
    if (errors_++ == 0) firstError_ = what;
  }

  const Options& o_;
  std::string body_;
  std::uint64_t period_ = 0;
  std::vector<std::unique_ptr<Customer>> customers_;
  std::vector<std::unique_ptr<Tech>> techs_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytesIn_{0};
  std::atomic<int> roomsFlowing_{0};
  std::thread sender_, receiver_;
  // Written by the receiver thread, read after it is joined.
  std::vector<Sample> samples_;
  std::mutex errorMu_;
  std::uint64_t errors_ = 0;  // guarded by errorMu_ until both threads are joined
  std::string firstError_;
  std::vector<std::uint64_t> joins_;
};

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--target") {
      std::string t = value();
      if (t != "ws" && t != "tcp") die("--target is ws or tcp");
      o.ws = t == "ws";
    } else if (a == "--connect" || a == "--tech-connect") {
      std::string hp = value();
      auto colon = hp.rfind(':');
      if (colon == std::string::npos) die(a + " HOST:PORT");
      Endpoint& to = a == "--connect" ? o.server : o.techServer;
      to.host = hp.substr(0, colon);
      to.port = std::atoi(hp.c_str() + colon + 1);
      if (to.port <= 0) die(a + " HOST:PORT");
    } else if (a == "--server-pid") {
      o.serverPid = std::atoi(value().c_str());
    } else if (a == "--tech-pid") {
      o.techPid = std::atoi(value().c_str());
      if (o.techPid <= 0) die("--tech-pid PID");
    } else if (a == "--joins-at-once") {
      o.joinsAtOnce = true;
    } else if (a == "--rooms") {
      o.rooms = std::atoi(value().c_str());
    } else if (a == "--size") {
      o.size = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--text") {
      o.text = true;
    } else if (a == "--rate") {
      o.rate = std::atof(value().c_str());
    } else if (a == "--warmup") {
      o.warmup = std::atof(value().c_str());
    } else if (a == "--duration") {
      o.duration = std::atof(value().c_str());
    } else if (a == "--label") {
      o.label = value();
    } else {
      die("unknown argument " + a);
    }
  }
  if (o.server.port <= 0 || o.serverPid <= 0 || o.rooms <= 0 || o.size < kStampBytes ||
      o.duration <= 0) {
    die("usage: relay_load --target ws|tcp --connect HOST:PORT --server-pid PID --rooms N "
        "--size BYTES [--text] [--rate PER_S] [--warmup S] [--duration S] [--label TEXT] "
        "[--tech-connect HOST:PORT] [--tech-pid PID] [--joins-at-once]");
  }
  if (o.techServer.port == 0) o.techServer = o.server;
  return o;
}

constexpr std::uint64_t kMaxWarmupNs = 20'000'000'000;

double percentileMs(std::vector<std::uint64_t>& v, double q) {
  if (v.empty()) return -1;
  auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o = parse(argc, argv);
  Load load(o);
  load.setup();
  load.start();

  // Warm-up: at least --warmup seconds, and until every room has delivered a message, so that
  // with many large messages the window sees the steady state rather than the pipeline
  // filling (bounded, in case the server never gets there).
  std::uint64_t warmStart = nowNs();
  sleepFor(o.warmup);
  while (load.roomsFlowing() < o.rooms && nowNs() - warmStart < kMaxWarmupNs) sleepFor(0.05);
  double warmedFor = static_cast<double>(nowNs() - warmStart) / 1e9;
  std::uint64_t t0 = nowNs();
  std::uint64_t bytes0 = load.bytesIn();
  double cpu0 = serverCpuClock(o.serverPid), stat0 = serverCpuStat(o.serverPid), own0 = ownCpu();
  double techCpu0 = o.techPid ? serverCpuClock(o.techPid) : 0;
  double techStat0 = o.techPid ? serverCpuStat(o.techPid) : 0;
  sleepFor(o.duration / 2);
  double rssMid = serverMemMb(o.serverPid, "VmRSS:");
  double techRssMid = o.techPid ? serverMemMb(o.techPid, "VmRSS:") : 0;
  sleepFor(o.duration / 2);
  std::uint64_t t1 = nowNs();
  std::uint64_t bytes1 = load.bytesIn();
  double cpu1 = serverCpuClock(o.serverPid), stat1 = serverCpuStat(o.serverPid), own1 = ownCpu();
  double techCpu1 = o.techPid ? serverCpuClock(o.techPid) : 0;
  double techStat1 = o.techPid ? serverCpuStat(o.techPid) : 0;
  double rssEnd = serverMemMb(o.serverPid, "VmRSS:");
  double hwm = serverMemMb(o.serverPid, "VmHWM:");
  double techRssEnd = o.techPid ? serverMemMb(o.techPid, "VmRSS:") : 0;
  double techHwm = o.techPid ? serverMemMb(o.techPid, "VmHWM:") : 0;
  double load1 = loadAverage();
  load.stop();

  std::vector<std::uint64_t> lat;
  for (const auto& s : load.samples()) {
    if (s.at >= t0 && s.at < t1) lat.push_back(s.latency);
  }
  double window = static_cast<double>(t1 - t0) / 1e9;
  double msgs = static_cast<double>(lat.size());
  // Throughput and CPU per GB count every byte delivered in the window, also of messages
  // that complete after it: with 100 rooms of 8 MB a window holds few whole messages.
  double gb = static_cast<double>(bytes1 - bytes0) / 1e9;
  double maxMs =
      lat.empty() ? -1 : static_cast<double>(*std::max_element(lat.begin(), lat.end())) / 1e6;
  double p50 = percentileMs(lat, 0.50), p99 = percentileMs(lat, 0.99);
  auto perGb = [&](double cpu) { return gb > 0 ? cpu / gb : -1; };
  std::vector<std::uint64_t> joins = load.joins();
  double joinMax =
      joins.empty() ? -1 : static_cast<double>(*std::max_element(joins.begin(), joins.end())) / 1e6;
  double joinP50 = percentileMs(joins, 0.50), joinP99 = percentileMs(joins, 0.99);

  std::printf(
      "label=%s target=%s rooms=%d size=%zu kind=%s rate=%g warmup_s=%.2f window_s=%.3f msgs=%.0f "
      "mb_s=%.2f msg_s=%.1f offered_msg_s=%g p50_ms=%.3f p99_ms=%.3f max_ms=%.3f "
      "srv_cpu_s=%.4f srv_cpu_per_gb=%.4f srv_stat_cpu_per_gb=%.4f srv_cores=%.2f "
      "gen_cpu_per_gb=%.4f srv_hwm_mb=%.1f srv_rss_mid_mb=%.1f srv_rss_end_mb=%.1f load1=%.2f "
      "rooms_flowing=%d delivered=%zu errors=%llu ",
      o.label.empty() ? "-" : o.label.c_str(), o.ws ? "ws" : "tcp", o.rooms, o.size,
      o.text ? "text" : "binary", o.rate, warmedFor, window, msgs, gb * 1e3 / window, msgs / window,
      o.rate * o.rooms, p50, p99, maxMs, cpu1 - cpu0, perGb(cpu1 - cpu0), perGb(stat1 - stat0),
      (cpu1 - cpu0) / window, perGb(own1 - own0), hwm, rssMid, rssEnd, load1, load.roomsFlowing(),
      load.samples().size(), static_cast<unsigned long long>(load.errors()));
  // Added at the end of the line, after the fields that bench/run-relay-bench reads.
  std::printf("join_p50_ms=%.3f join_p99_ms=%.3f join_max_ms=%.3f joins_at_once=%d", joinP50,
              joinP99, joinMax, o.ws && o.joinsAtOnce ? 1 : 0);
  if (o.techPid) {
    std::printf(
        " tech_srv_cpu_s=%.4f tech_srv_cpu_per_gb=%.4f tech_srv_stat_cpu_per_gb=%.4f "
        "tech_srv_cores=%.2f tech_srv_hwm_mb=%.1f tech_srv_rss_mid_mb=%.1f "
        "tech_srv_rss_end_mb=%.1f",
        techCpu1 - techCpu0, perGb(techCpu1 - techCpu0), perGb(techStat1 - techStat0),
        (techCpu1 - techCpu0) / window, techHwm, techRssMid, techRssEnd);
  }
  std::printf("\n");
  if (load.errors() > 0) std::fprintf(stderr, "relay_load: %s\n", load.firstError().c_str());
  return load.errors() > 0 || bytes1 == bytes0 ? 1 : 0;
}
