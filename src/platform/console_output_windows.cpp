#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/console_output.h"

namespace qd::platform {

bool writeStdoutAsBytes() {
  std::fflush(stdout);
  return ::_setmode(::_fileno(stdout), _O_BINARY) != -1;
}

}  // namespace qd::platform
