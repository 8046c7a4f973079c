#include "console/temporary_file.h"

#include <algorithm>
#include <climits>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

namespace qd::console {

namespace {
// At most this many bytes in one _read or _write, whose counts are unsigned ints.
constexpr std::size_t kMostAtOnce = INT_MAX;
}  // namespace

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) _close(fd_);
}

// A file in the user's temporary folder that Windows deletes when it is closed, whenever and
// however that happens (the process's end included), as a C runtime descriptor. Nobody else
// may open it meanwhile, and no child process inherits it.
bool TemporaryFile::open() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return false;
  wchar_t name[MAX_PATH];
  if (GetTempFileNameW(folder, L"qdu", 0, name) == 0) return false;  // makes the file, empty
  const HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DeleteFileW(name);
    return false;
  }
  fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd_ < 0) CloseHandle(h);
  return fd_ >= 0;
}

std::int64_t TemporaryFile::writeAtEnd(const char* data, std::size_t n) {
  // Reads move the file position; writes always go to the end.
  if (_lseeki64(fd_, 0, SEEK_END) < 0) return -1;
  return _write(fd_, data, unsigned(std::min(n, kMostAtOnce)));
}

std::int64_t TemporaryFile::readAt(std::int64_t offset, char* out, std::size_t n) {
  if (_lseeki64(fd_, offset, SEEK_SET) < 0) return -1;
  return _read(fd_, out, unsigned(std::min(n, kMostAtOnce)));
}

}  // namespace qd::console
