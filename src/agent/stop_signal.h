// The stop signal of one help session: closed once, by Stop, and then seen by every task of
// that session, which either tests it or is woken by it.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace qd::agent {

// Thread-safe: every member may be called from any thread.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Closes the signal and runs the waiting callbacks on this thread, outside the lock.
  // Returns false, and does nothing, when it was closed already.
  bool close();
  bool closed() const;

  // Runs `callback` once when the signal is closed: at once, on this thread, when it is
  // closed already. Callbacks must not block; they usually post work to a strand.
  void onClose(std::function<void()> callback);

 private:
  mutable std::mutex mu_;
  bool closed_ = false;                         // guarded by mu_
  std::vector<std::function<void()>> waiting_;  // guarded by mu_
};

}  // namespace qd::agent
