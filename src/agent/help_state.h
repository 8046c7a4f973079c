// The help state: everything the rest of the program knows about the one help session, kept
// in a single record. The program has exactly one, `current`; tests make their own.
#pragma once

#include "agent/stop_signal.h"
#include "base/help_phase.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qd::agent {

class RelayLink;

// Code, status text, phase and running flag as read in one hold of `mu`.
struct HelpView {
  bool running = false;
  std::string code;
  std::string status;
  HelpPhase phase = HelpPhase::idle;
};

// Locks: `mu` guards every other field, and is held only for field reads and writes (and for
// closing the connection), never across a wait. Writes on the relay connection keep their own
// order (relay_link.h).
//
// Writers: `running`, `stop` and `conn` belong to the help session (help_session.h); the phase,
// code and status text change through set(), setStatus() and the session's operations, the phase
// only together with the status text; `width` and `height` are written by the session after each
// successful capture and never reset.
struct helpState {
  helpState() = default;
  helpState(const helpState&) = delete;
  helpState& operator=(const helpState&) = delete;

  mutable std::mutex mu;
  bool running = false;               // guarded by mu
  std::string code;                   // guarded by mu; "" at start, kNoCode once a session ended
  std::string status;                 // guarded by mu
  HelpPhase phase = HelpPhase::idle;  // guarded by mu; changes only together with `status`
  std::shared_ptr<StopSignal> stop;   // guarded by mu; the latest session's
  std::shared_ptr<RelayLink> conn;    // guarded by mu; the latest session's, while it has one
  std::int64_t width = 0;             // guarded by mu; of the last successful full-size capture
  std::int64_t height = 0;            // guarded by mu
  std::uint64_t joins = 0;            // guarded by mu; "joined" notices of technicians so far

  // Replaces phase, code and status text together, in one hold of `mu`.
  void set(HelpPhase newPhase, std::string newCode, std::string newStatus);
  // Replaces the status text and keeps whatever phase and code are held at that moment (one hold
  // of `mu`, so a code changed by a concurrent stop is never written back).
  void setStatus(std::string newStatus);
  // The code, read under `mu`.
  std::string currentCode() const;
  // Running flag, code, status text and phase in one hold of `mu`.
  HelpView view() const;
};

// The program's help state, from start to exit.
extern helpState current;

// current.currentCode().
std::string currentCode();

}  // namespace qd::agent
