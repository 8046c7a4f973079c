// What the agent, the console and the start-up announcement share about the one help session
// besides its status texts: the phase it is in, and the placeholder shown for a code it does not
// hold. Decisions are taken on these; the texts are only shown.
#pragma once

#include <string_view>

namespace qd {

// Shown wherever a code is shown or returned and none is held.
inline constexpr std::string_view kNoCode = "------";

// Where the help session stands. The agent sets each phase together with its status text, in
// one hold of the help state's lock (agent/help_state.h); a file status text changes the text
// alone and leaves the phase as it is.
enum class HelpPhase {
  idle,                  // no session has been started
  connecting,            // started, no code yet
  waitingForTechnician,  // the code is held, no technician joined (or the one joined has left)
  technicianJoined,      // a technician is joined to the code
  failed,                // no connection, or no code: the session has ended
  relayLost,             // the relay connection of a session that had its code ended
  stopped,               // Stop
};

// True in the phases in which the session holds its code.
constexpr bool holdsCode(HelpPhase phase) {
  return phase == HelpPhase::waitingForTechnician || phase == HelpPhase::technicianJoined;
}

}  // namespace qd
