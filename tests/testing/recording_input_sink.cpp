#include "testing/recording_input_sink.h"

#include <cstdint>
#include <sstream>

namespace qd::testing {
namespace {

void put(std::ostream& out, ScreenPoint at) {
  out << at.x << "," << at.y;
}

void put(std::ostream& out, const KeyIdentity& key) {
  if (const auto* special = std::get_if<SpecialKey>(&key)) {
    out << "special " << int(*special);
  } else if (const auto* character = std::get_if<char32_t>(&key)) {
    out << "U+" << std::hex << std::uppercase << std::uint32_t(*character) << std::dec
        << std::nouppercase;
  } else {
    out << "none";
  }
}

}  // namespace

std::string describe(const InputCall& call) {
  std::ostringstream out;
  if (const auto* m = std::get_if<MouseEvent>(&call)) {
    out << "mouse ";
    put(out, m->at);
    out << (m->button == MouseButton::right ? " right" : " left");
    out << (m->action == ButtonAction::press     ? " press"
            : m->action == ButtonAction::release ? " release"
                                                 : " click");
  } else if (const auto* p = std::get_if<PointerMove>(&call)) {
    out << "pointer ";
    put(out, p->at);
  } else if (const auto* w = std::get_if<WheelEvent>(&call)) {
    out << "wheel ";
    put(out, w->at);
    out << " dx " << w->dx << " dy " << w->dy;
  } else if (const auto* k = std::get_if<KeyEvent>(&call)) {
    out << "key ";
    put(out, k->key);
    if (k->modifiers.ctrl) out << " ctrl";
    if (k->modifiers.alt) out << " alt";
    if (k->modifiers.shift) out << " shift";
    if (k->modifiers.meta) out << " meta";
  }
  return out.str();
}

void PrintTo(const InputCall& call, std::ostream* out) {
  *out << describe(call);
}

void RecordingInputSink::mouse(const MouseEvent& event) {
  record(event);
}

void RecordingInputSink::pointer(ScreenPoint at) {
  record(PointerMove{at});
}

void RecordingInputSink::wheel(const WheelEvent& event) {
  record(event);
}

void RecordingInputSink::key(const KeyEvent& event) {
  record(event);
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
