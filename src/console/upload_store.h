// Where the file of an upload waits while the request lasts: in memory up to 32 MiB, the rest
// in an unnamed temporary file that disappears when the store is destroyed (or the process
// ends), so no temporary file outlives its request.
#pragma once

#include "base/result.h"
#include "console/temporary_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qd::console {

class UploadStore {
 public:
  static constexpr std::size_t kMemoryBytes = 32 * 1024 * 1024;

  UploadStore() = default;
  ~UploadStore();
  UploadStore(const UploadStore&) = delete;
  UploadStore& operator=(const UploadStore&) = delete;

  // Appends bytes; false when the temporary file cannot be made or written.
  bool append(std::string_view bytes);
  std::int64_t size() const { return size_; }

  // Reads from the start, in order: up to `n` bytes into `out`; 0 at the end. An error text
  // when the temporary file cannot be read.
  Result<std::size_t> read(char* out, std::size_t n);

 private:
  std::string memory_;   // the first kMemoryBytes
  TemporaryFile spill_;  // the rest
  std::int64_t size_ = 0;
  std::int64_t readAt_ = 0;
};

}  // namespace qd::console
