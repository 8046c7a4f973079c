#include "wire/messages.h"

#include "wire/json_write.h"

namespace qd::wire {

std::string customerHello() {
  return writeSortedObject({{"role", "customer"}});
}

std::string codeMessage(std::string_view code) {
  return writeSortedObject({{"type", "code"}, {"code", code}});
}

std::string peerNotice(std::string_view status) {
  return writeSortedObject({{"type", "peer"}, {"status", status}});
}

std::string errorMessage(std::string_view message) {
  return writeSortedObject({{"type", "error"}, {"message", message}});
}

}  // namespace qd::wire
