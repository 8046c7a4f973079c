// An input sink for tests that records every call instead of touching a desktop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "input/input.h"

namespace qd::testing {

// One recorded call: applyMouse (x, y, button, action) or applyKey (name, special).
struct InputCall {
  enum class Kind { mouse, key };
  Kind kind = Kind::mouse;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::string button;
  std::string action;
  std::string name;
  bool special = false;

  bool operator==(const InputCall&) const = default;
  static InputCall mouse(std::int64_t x, std::int64_t y, std::string button, std::string action) {
    return {Kind::mouse, x, y, std::move(button), std::move(action), {}, false};
  }
  static InputCall key(std::string name, bool special) {
    return {Kind::key, 0, 0, {}, {}, std::move(name), special};
  }
};

// Thread rules: the sink's two calls come from one thread at a time, as for every sink; the
// readers below may be called from any thread at any time.
class RecordingInputSink final : public InputSink {
 public:
  void applyMouse(std::int64_t x, std::int64_t y, std::string_view button,
                  std::string_view action) override;
  void applyKey(std::string_view name, bool special) override;

  // Every call so far, in order.
  std::vector<InputCall> calls() const;
  // Waits until at least `count` calls have been recorded; false when `limit` passes first.
  bool waitForCalls(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void record(InputCall call);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<InputCall> calls_;  // guarded by mu_
};

}  // namespace qd::testing
