#include "agent/help_state.h"

#include <utility>

namespace qd::agent {

helpState current;

void helpState::set(HelpPhase newPhase, std::string newCode, std::string newStatus) {
  std::lock_guard lock(mu);
  phase = newPhase;
  code = std::move(newCode);
  status = std::move(newStatus);
}

void helpState::setStatus(std::string newStatus) {
  std::lock_guard lock(mu);
  status = std::move(newStatus);
}

std::string helpState::currentCode() const {
  std::lock_guard lock(mu);
  return code;
}

HelpView helpState::view() const {
  std::lock_guard lock(mu);
  return {running, code, status, phase};
}

std::string currentCode() {
  return current.currentCode();
}

}  // namespace qd::agent
