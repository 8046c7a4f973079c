#include "console/upload_store.h"

#include <algorithm>
#include <cstring>

namespace qd::console {

UploadStore::~UploadStore() = default;

bool UploadStore::append(std::string_view bytes) {
  // The memory part is made once at its full size: growing it step by step would hold two
  // copies at each step. Pages that are never written are never touched.
  if (memory_.capacity() < kMemoryBytes && memory_.size() + bytes.size() > memory_.capacity()) {
    memory_.reserve(kMemoryBytes);
  }
  std::size_t toMemory =
      std::min(bytes.size(), kMemoryBytes - std::min(kMemoryBytes, memory_.size()));
  memory_.append(bytes.substr(0, toMemory));
  bytes.remove_prefix(toMemory);
  size_ += static_cast<std::int64_t>(toMemory);
  if (bytes.empty()) return true;
  if (!spill_.isOpen() && !spill_.open()) return false;
  while (!bytes.empty()) {
    const std::int64_t n = spill_.writeAtEnd(bytes.data(), bytes.size());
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
    const std::int64_t got = spill_.readAt(readAt_ - inMemory, out + done, n - done);
    if (got <= 0) return Error{"could not read the upload"};
    done += static_cast<std::size_t>(got);
    readAt_ += got;
  }
  return done;
}

}  // namespace qd::console
