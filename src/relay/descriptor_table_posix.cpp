#include "relay/descriptor_table.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace qd::relay {

void reserveDescriptorTable(std::size_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t want = std::min<rlim_t>(rlim_t(count), limit.rlim_cur);
  if (want < 2) return;
  // A copy of a standard stream placed in the last slot wanted makes the kernel size the table
  // for it; the table keeps that size once the copy is closed.
  for (int stream : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
    const int copy = fcntl(stream, F_DUPFD_CLOEXEC, int(want - 1));
    if (copy >= 0) {
      close(copy);
      return;
    }
  }
}

}  // namespace qd::relay
