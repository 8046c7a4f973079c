// One tick of the frame stream: the screen as it is now, made into a frame (a JPEG of it at the
// width frames are sent at) only when it differs from the last frame made. Whether to send the
// frame, and when an unchanged one goes out again, is the frame loop's choice.
#pragma once

#include "agent/help_session.h"
#include "screen/capture.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace qd::agent {

class FrameMaker {
 public:
  using Jpeg = std::shared_ptr<const std::vector<std::uint8_t>>;

  struct Tick {
    bool captured = false;  // the screen's size is known: from this tick, or the last capture's
    std::int64_t width = 0;
    std::int64_t height = 0;
    Jpeg jpeg;           // the frame of the screen as it is now; null when there is none
    bool fresh = false;  // `jpeg` was made this tick; false: the last frame, the screen unchanged
  };

  FrameMaker(ScreenSource& screen, AgentOptions::FrameSending sending)
      : screen_(screen), sending_(sending) {}

  // With whenChanged: no capture when the source knows that nothing changed, and no encode
  // when the captured picture equals the last frame's (checked when the source cannot tell);
  // the last frame comes back then. With everyTick: capture and encode every time. A failed
  // capture or encoding gives a tick with nothing; it may throw std::bad_alloc. One call at a
  // time, on any thread.
  Tick next();

  // Sleeps until the screen may have changed since the last tick, `until` comes or the source's
  // waiter is woken, and says true; false at once when the source cannot tell (see
  // ScreenSource).
  bool waitForChange(std::chrono::steady_clock::time_point until) {
    return sending_ == AgentOptions::FrameSending::whenChanged && screen_.waitForChange(until);
  }

 private:
  Tick repeat(std::int64_t width, std::int64_t height) const;

  ScreenSource& screen_;
  const AgentOptions::FrameSending sending_;
  // The last frame made, and the picture it was made from (for the compare).
  Jpeg lastJpeg_;
  PictureRef lastPicture_;
  std::int64_t lastWidth_ = 0;
  std::int64_t lastHeight_ = 0;
  int differingRow_ = 0;  // where the last compare found a difference
};

}  // namespace qd::agent
