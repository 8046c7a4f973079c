#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "app/console_output.h"

namespace qd::app {

bool writeStdoutAsBytes() {
  std::fflush(stdout);
  return ::_setmode(::_fileno(stdout), _O_BINARY) != -1;
}

}  // namespace qd::app
