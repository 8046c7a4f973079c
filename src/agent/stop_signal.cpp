#include "agent/stop_signal.h"

#include <utility>

namespace qd::agent {

bool StopSignal::close() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    waiting.swap(waiting_);
  }
  for (auto& callback : waiting) callback();
  return true;
}

bool StopSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void StopSignal::onClose(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      waiting_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

}  // namespace qd::agent
