// An input sink for tests that records every call instead of touching a desktop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "input/input.h"

namespace qd::testing {

// A recorded pointer call: the pointer moved to `at`.
struct PointerMove {
  ScreenPoint at;
  bool operator==(const PointerMove&) const = default;
};

// One recorded call: mouse, pointer, wheel or key, with the event it was given.
using InputCall = std::variant<MouseEvent, PointerMove, WheelEvent, KeyEvent>;

// A short readable form of a call, for failure messages ("mouse 960,270 left click",
// "key U+61 ctrl").
std::string describe(const InputCall& call);
// How GoogleTest prints a call (found by argument-dependent lookup).
void PrintTo(const InputCall& call, std::ostream* out);

// Thread rules: the sink's calls come from one thread at a time, as for every sink; the readers
// below may be called from any thread at any time.
class RecordingInputSink final : public InputSink {
 public:
  void mouse(const MouseEvent& event) override;
  void pointer(ScreenPoint at) override;
  void wheel(const WheelEvent& event) override;
  void key(const KeyEvent& event) override;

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
