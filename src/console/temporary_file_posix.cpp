#include "console/temporary_file.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace qd::console {

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
}

// An unnamed file in the temporary folder: O_TMPFILE where the file system has it, else a
// named one unlinked at once.
bool TemporaryFile::open() {
  const char* dir = std::getenv("TMPDIR");
  std::string folder = dir && *dir ? dir : "/tmp";
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return true;
  std::string pattern = folder + "/quarnell-upload-XXXXXX";
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ >= 0) ::unlink(pattern.c_str());
  return fd_ >= 0;
}

std::int64_t TemporaryFile::writeAtEnd(const char* data, std::size_t n) {
  // Reads use pread, so the file position is always the end.
  for (;;) {
    ssize_t done = ::write(fd_, data, n);
    if (done < 0 && errno == EINTR) continue;
    return done;
  }
}

std::int64_t TemporaryFile::readAt(std::int64_t offset, char* out, std::size_t n) {
  for (;;) {
    ssize_t got = ::pread(fd_, out, n, offset);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

}  // namespace qd::console
