#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "console/upload_store.h"

namespace qd::console {

namespace {
// A file in the user's temporary folder that Windows deletes when it is closed, whenever and
// however that happens (the process's end included), as a C runtime descriptor. Nobody else
// may open it meanwhile, and no child process inherits it.
int openUnnamedTemporary() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return -1;
  wchar_t name[MAX_PATH];
  if (GetTempFileNameW(folder, L"qdu", 0, name) == 0) return -1;  // makes the file, empty
  const HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DeleteFileW(name);
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

// At most this many bytes in one _read or _write, whose counts are unsigned ints.
constexpr std::size_t kMostAtOnce = INT_MAX;
}  // namespace

UploadStore::~UploadStore() {
  if (spill_ >= 0) _close(spill_);
}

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
  if (spill_ < 0 && (spill_ = openUnnamedTemporary()) < 0) return false;
  // Reads move the file position; writes always go to the end.
  if (_lseeki64(spill_, 0, SEEK_END) < 0) return false;
  while (!bytes.empty()) {
    const int n = _write(spill_, bytes.data(), unsigned(std::min(bytes.size(), kMostAtOnce)));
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
  if (done < n && readAt_ < size_ && _lseeki64(spill_, readAt_ - inMemory, SEEK_SET) < 0) {
    return Error{"could not read the upload"};
  }
  while (done < n && readAt_ < size_) {
    const int got = _read(spill_, out + done, unsigned(std::min(n - done, kMostAtOnce)));
    if (got <= 0) return Error{"could not read the upload"};
    done += static_cast<std::size_t>(got);
    readAt_ += got;
  }
  return done;
}

}  // namespace qd::console
