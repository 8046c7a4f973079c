#include "testing/recording_input_sink.h"

namespace qd::testing {

void RecordingInputSink::applyMouse(std::int64_t x, std::int64_t y, std::string_view button,
                                    std::string_view action) {
  record(InputCall::mouse(x, y, std::string(button), std::string(action)));
}

void RecordingInputSink::applyKey(std::string_view name, bool special) {
  record(InputCall::key(std::string(name), special));
}

void RecordingInputSink::record(InputCall call) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

std::vector<InputCall> RecordingInputSink::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool RecordingInputSink::waitForCalls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

}  // namespace qd::testing
