#include "platform/console_output.h"

namespace qd::platform {

bool writeStdoutAsBytes() {
  return true;  // POSIX streams never translate line feeds
}

}  // namespace qd::platform
