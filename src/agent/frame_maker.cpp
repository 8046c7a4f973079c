#include "agent/frame_maker.h"

#include "screen/jpeg.h"
#include "screen/picture_compare.h"
#include "screen/shrink.h"

#include <utility>

namespace qd::agent {

FrameMaker::Tick FrameMaker::repeat(std::int64_t width, std::int64_t height) const {
  Tick t;
  t.captured = true;
  t.width = width;
  t.height = height;
  t.jpeg = lastJpeg_;
  return t;
}

FrameMaker::Tick FrameMaker::next() {
  const bool whenChanged = sending_ == AgentOptions::FrameSending::whenChanged;
  const ScreenChange change =
      whenChanged && lastJpeg_ ? screen_.changeSinceLastCapture() : ScreenChange::unknown;
  if (change == ScreenChange::unchanged) return repeat(lastWidth_, lastHeight_);

  auto shot = safeCapture(screen_, kMaxFrameWidth);
  if (!shot) return {};
  Tick t;
  t.captured = true;
  t.width = shot->screenWidth;
  t.height = shot->screenHeight;
  // A source that knows of a change has a new picture: comparing would only cost the time.
  if (change == ScreenChange::unknown && lastPicture_ &&
      samePicture(*shot->picture, *lastPicture_, differingRow_)) {
    lastWidth_ = t.width;
    lastHeight_ = t.height;
    return repeat(t.width, t.height);
  }
  auto jpeg = encodeJPEG(*shot->picture);
  if (!jpeg) return t;
  t.jpeg = std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg));
  t.fresh = true;
  if (whenChanged) {
    lastJpeg_ = t.jpeg;
    // Kept only for a compare: a source that knows of changes may then reuse the picture's
    // memory for its next capture (one that must leave it as it is copies it first).
    lastPicture_ = change == ScreenChange::changed ? nullptr : std::move(shot->picture);
    lastWidth_ = t.width;
    lastHeight_ = t.height;
  }
  return t;
}

}  // namespace qd::agent
