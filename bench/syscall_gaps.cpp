// A preloaded counter of where a server thread's time goes between system calls, for event
// loops whose cost per message is small enough that sampling profilers blur it:
//
//   LD_PRELOAD=build/bench/libsyscall_gaps.so build/quarnell-relay --listen 127.0.0.1:0
//
// It wraps the calls that an epoll server makes per message (epoll_wait, epoll_ctl, recv,
// send and their relatives) and, per thread, counts TSC cycles spent in user space between
// one call's return and the next call, by pair of calls, and the cycles inside each call
// other than epoll_wait (whose time is mostly sleep). Every QD_GAPS_EVERY epoll_waits (default
// 1000) a thread writes one line to standard error:
//
//   gaps tid T per wait: epoll_wait->recv 1.00 x 12599, ... user 33508; inside: recv 1.00 x 57151,
//   ...
//
// "A->B n x c": per epoll_wait, n gaps from A's return to B's start of c cycles each on
// average; "user": user-space cycles per epoll_wait; "inside": calls per epoll_wait and cycles
// per call. The counters start again after each line.
#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Call { kWait, kCtl, kRecv, kSend, kRead, kWrite, kCalls };
const char* const kNames[kCalls] = {"epoll_wait", "epoll_ctl", "recv", "send", "read", "write"};

unsigned long long reportEvery() {
  static const unsigned long long every = [] {
    const char* v = std::getenv("QD_GAPS_EVERY");
    unsigned long long n = v ? std::strtoull(v, nullptr, 10) : 0;
    return n ? n : 1000ull;
  }();
  return every;
}

struct ThreadCounts {
  int previous = -1;
  unsigned long long lastReturn = 0;
  unsigned long long enteredAt = 0;
  unsigned long long waits = 0;
  unsigned long long gapCycles[kCalls][kCalls] = {};
  unsigned long long gaps[kCalls][kCalls] = {};
  unsigned long long insideCycles[kCalls] = {};
  unsigned long long inside[kCalls] = {};

  void report() {
    const double every = double(reportEvery());
    char line[4096];
    int n = std::snprintf(line, sizeof line, "gaps tid %ld per wait:", long(syscall(SYS_gettid)));
    unsigned long long user = 0;
    for (int a = 0; a < kCalls; ++a) {
      for (int b = 0; b < kCalls; ++b) {
        if (!gaps[a][b]) continue;
        n += std::snprintf(line + n, sizeof line - n, " %s->%s %.2f x %llu,", kNames[a], kNames[b],
                           gaps[a][b] / every, gapCycles[a][b] / gaps[a][b]);
        user += gapCycles[a][b];
        gaps[a][b] = gapCycles[a][b] = 0;
      }
    }
    n += std::snprintf(line + n, sizeof line - n, " user %.0f; inside:", user / every);
    for (int a = 0; a < kCalls; ++a) {
      if (a == kWait || !inside[a]) continue;
      n += std::snprintf(line + n, sizeof line - n, " %s %.2f x %llu,", kNames[a],
                         inside[a] / every, insideCycles[a] / inside[a]);
      inside[a] = insideCycles[a] = 0;
    }
    n += std::snprintf(line + n, sizeof line - n, "\n");
    // Straight to the kernel: write() itself is counted here.
    syscall(SYS_write, 2, line, std::size_t(n));
  }
};

thread_local ThreadCounts counts;

void enter(Call c) {
  const unsigned long long now = __rdtsc();
  counts.enteredAt = now;
  if (counts.previous >= 0) {
    counts.gapCycles[counts.previous][c] += now - counts.lastReturn;
    ++counts.gaps[counts.previous][c];
  }
  if (c == kWait && ++counts.waits % reportEvery() == 0) counts.report();
}

void leave(Call c) {
  counts.lastReturn = __rdtsc();
  counts.previous = c;
  counts.insideCycles[c] += counts.lastReturn - counts.enteredAt;
  ++counts.inside[c];
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

#define QD_WRAP(call, name, ret, params, args)           \
  extern "C" ret name params {                           \
    static const auto next = real<ret(*) params>(#name); \
    enter(call);                                         \
    ret r = next args;                                   \
    leave(call);                                         \
    return r;                                            \
  }

QD_WRAP(kWait, epoll_wait, int, (int e, epoll_event* ev, int m, int t), (e, ev, m, t))
QD_WRAP(kCtl, epoll_ctl, int, (int e, int op, int fd, epoll_event* ev), (e, op, fd, ev))
QD_WRAP(kRecv, recv, ssize_t, (int s, void* b, size_t n, int f), (s, b, n, f))
QD_WRAP(kRecv, recvfrom, ssize_t, (int s, void* b, size_t n, int f, sockaddr* a, socklen_t* l),
        (s, b, n, f, a, l))
QD_WRAP(kRecv, recvmsg, ssize_t, (int s, msghdr* m, int f), (s, m, f))
QD_WRAP(kSend, send, ssize_t, (int s, const void* b, size_t n, int f), (s, b, n, f))
QD_WRAP(kSend, sendto, ssize_t,
        (int s, const void* b, size_t n, int f, const sockaddr* a, socklen_t l), (s, b, n, f, a, l))
QD_WRAP(kSend, sendmsg, ssize_t, (int s, const msghdr* m, int f), (s, m, f))
QD_WRAP(kRead, read, ssize_t, (int fd, void* b, size_t n), (fd, b, n))
QD_WRAP(kWrite, write, ssize_t, (int fd, const void* b, size_t n), (fd, b, n))
