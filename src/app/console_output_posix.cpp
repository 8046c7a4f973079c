#include "app/console_output.h"

namespace qd::app {

bool writeStdoutAsBytes() {
  return true;  // POSIX streams never translate line feeds
}

}  // namespace qd::app
