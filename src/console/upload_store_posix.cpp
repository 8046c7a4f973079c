#include "console/upload_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qd::console {

namespace {
// An unnamed file in the temporary folder: O_TMPFILE where the file system has it, else a
// named one unlinked at once.
int openUnnamedTemporary() {
  const char* dir = std::getenv("TMPDIR");
  std::string folder = dir && *dir ? dir : "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = folder + "/quarnell-upload-XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}
}  // namespace

UploadStore::~UploadStore() {
  if (spill_ >= 0) ::close(spill_);
}

bool UploadStore::append(std::string_view bytes) {
  // The memory part is made once at its full size: growing it step by step would hold two
  // copies at each step. Pages that are never written are never touched.
  if (memory_.capacity() < kMemoryBytes && memory_.size() + bytes.size() > memory_.capacity()) {
    memory_.reserve(kMemoryBytes);
  }
  std::size_t toMemory = std::min(bytes.size(), kMemoryBytes - std::min(kMemoryBytes, memory_.size()));
  memory_.append(bytes.substr(0, toMemory));
  bytes.remove_prefix(toMemory);
  size_ += static_cast<std::int64_t>(toMemory);
  if (bytes.empty()) return true;
  if (spill_ < 0 && (spill_ = openUnnamedTemporary()) < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(spill_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += n;
  }
  return true;
}

Result<std::size_t> UploadStore::read(char* out, std::size_t n) {
  std::size_t done = 0;
  auto inMemory = static_cast<std::int64_t>(memory_.size());
  if (readAt_ < inMemory) {
    done = std::min<std::size_t>(n, static_cast<std::size_t>(inMemory - readAt_));
    std::memcpy(out, memory_.data() + readAt_, done);
    readAt_ += static_cast<std::int64_t>(done);
  }
  while (done < n && readAt_ < size_) {
    ssize_t got = ::pread(spill_, out + done, n - done, readAt_ - inMemory);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Error{"could not read the upload"};
    done += static_cast<std::size_t>(got);
    readAt_ += got;
  }
  return done;
}

}  // namespace qd::console
