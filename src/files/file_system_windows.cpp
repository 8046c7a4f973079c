#include <windows.h>

#include <cstdlib>
#include <limits>
#include <utility>

#include "files/file_names.h"
#include "files/file_system.h"

namespace qd::files {
namespace {

std::error_code lastError() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE asHandle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

Result<OpenFile> OpenFile::create(const std::filesystem::path& path) {
  // CREATE_NEW: the name was found free a moment ago; a file that appeared since is left alone.
  // Handles are not inherited unless asked for.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error{lastError().message()};
  return OpenFile(reinterpret_cast<std::intptr_t>(h));
}

std::error_code OpenFile::write(std::string_view bytes) {
  if (!isOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(bytes.size() < std::numeric_limits<DWORD>::max()
                                              ? bytes.size()
                                              : std::numeric_limits<DWORD>::max());
    DWORD wrote = 0;
    if (!::WriteFile(asHandle(handle_), bytes.data(), want, &wrote, nullptr)) return lastError();
    bytes.remove_prefix(wrote);
  }
  return {};
}

std::error_code OpenFile::close() {
  if (!isOpen()) return {};
  const HANDLE h = asHandle(std::exchange(handle_, noHandle));
  if (!::CloseHandle(h)) return lastError();
  return {};
}

Result<std::filesystem::path> homeFolder() {
  const wchar_t* home = ::_wgetenv(L"USERPROFILE");
  if (home == nullptr || *home == L'\0') return Error{"USERPROFILE is not set"};
  return std::filesystem::path(home);
}

std::error_code makeFolders(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

bool pathTaken(const std::filesystem::path& path) {
  // Reads the entry itself; a reparse point (link) counts whatever it points at.
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::error_code removeFile(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) return lastError();
  return {};
}

std::error_code moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails where a file is already.
  if (!::MoveFileExW(from.c_str(), to.c_str(), 0)) return lastError();
  return {};
}

std::string localFileName(std::string name) {
  return withoutDeviceName(std::move(name));
}

std::error_code markFromInternet(const std::filesystem::path& path) {
  static constexpr char mark[] = "[ZoneTransfer]\r\nZoneId=3\r\n";  // 3: the Internet zone
  const std::wstring stream = path.native() + L":Zone.Identifier";
  const HANDLE h = ::CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  DWORD wrote = 0;
  std::error_code writeError;
  if (!::WriteFile(h, mark, sizeof mark - 1, &wrote, nullptr)) {
    writeError = lastError();
  } else if (wrote != sizeof mark - 1) {
    writeError = std::make_error_code(std::errc::io_error);
  }
  if (!::CloseHandle(h) && !writeError) return lastError();
  return writeError;
}

}  // namespace qd::files
