// A temporary file that nobody else sees and that disappears when it is closed, or when the
// process ends however it ends: the system calls behind the upload store's spill file, one
// source per platform (temporary_file_posix.cpp, temporary_file_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qd::console {

class TemporaryFile {
 public:
  TemporaryFile() = default;  // no file until open()
  ~TemporaryFile();           // closes it, and so deletes it
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Makes the file in the user's temporary folder; false when it cannot be made.
  bool open();
  bool isOpen() const { return fd_ >= 0; }

  // Writes some of `n` bytes at the end of the file, wherever reads have been: how many, or 0
  // or less on failure.
  std::int64_t writeAtEnd(const char* data, std::size_t n);

  // Reads up to `n` bytes from `offset`: how many, 0 at the end, less than 0 on failure.
  std::int64_t readAt(std::int64_t offset, char* out, std::size_t n);

 private:
  int fd_ = -1;  // a C runtime descriptor on either platform
};

}  // namespace qd::console
