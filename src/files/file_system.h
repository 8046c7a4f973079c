// The few file-system operations that received files need, behind one interface with a POSIX
// and a Windows implementation (file_system_posix.cpp, file_system_windows.cpp). Failures are
// values (a Result, or a std::error_code where there is nothing else to return); nothing here
// throws.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qd::files {

// A file that this module created, open for reading and writing and only written. Move-only;
// the file is closed when its owner goes away, ignoring any failure.
class OpenFile {
 public:
  OpenFile() noexcept = default;
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  // Creates the file at `path`, which must not exist yet (an existing file is never truncated),
  // with permissions 0666 before the umask on POSIX. A symbolic link at `path` is not followed
  // (POSIX) and the handle is not inherited by child processes. The error is the system's message.
  static Result<OpenFile> create(const std::filesystem::path& path);

  bool isOpen() const noexcept { return handle_ != noHandle; }

  // Appends all of `bytes`, retrying short writes; returns the first failure.
  std::error_code write(std::string_view bytes);

  // Closes now. The handle is released whether or not closing reports a failure.
  std::error_code close();

 private:
  // A file descriptor on POSIX, a HANDLE on Windows; -1 is neither a valid descriptor nor a
  // valid file HANDLE (it is INVALID_HANDLE_VALUE).
  static constexpr std::intptr_t noHandle = -1;
  explicit OpenFile(std::intptr_t handle) noexcept : handle_(handle) {}
  std::intptr_t handle_ = noHandle;
};

// The user's home folder as the operating system names it: HOME on POSIX, USERPROFILE on
// Windows. Unset or empty is an error.
Result<std::filesystem::path> homeFolder();

// Creates `dir` and every missing parent (mode 0755 before the umask on POSIX). Succeeds when
// `dir` already is a folder; fails when it or a parent exists and is no folder.
std::error_code makeFolders(const std::filesystem::path& dir);

// Whether anything at all is at `path`: a file, a folder, or a symbolic link (also one that
// points nowhere). False whenever the status of `path` cannot be queried, for any reason.
bool pathTaken(const std::filesystem::path& path);

// Deletes the file at `path` (a symbolic link itself, never its target).
std::error_code removeFile(const std::filesystem::path& path);

// Gives the file at `from` the name `to` in the same folder, only where nothing is at `to`:
// an existing file there is never replaced, and the move then fails.
std::error_code moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

// `name` (a result of safeFileName) as a file of this system may be called. On Windows a device
// name (CON, NUL.txt, COM1, ...) would open the device instead of creating a file, so such a
// name gets "_" in front (withoutDeviceName in file_names.h); elsewhere names are unchanged.
std::string localFileName(std::string name);

// Marks the complete file at `path` as come from the internet, as browsers mark downloads, so
// that the system warns before it is run or opened with macros. On Windows this is the Mark of
// the Web: the NTFS stream "Zone.Identifier" of the file with "[ZoneTransfer]\r\nZoneId=3\r\n"
// (the Internet zone). Elsewhere there is nothing to write and it succeeds. A failure (a file
// system without streams, such as FAT32 or a network share) leaves the file itself untouched.
std::error_code markFromInternet(const std::filesystem::path& path);

// Paths hold names as UTF-8 across this module; these convert without throwing for valid
// UTF-8. (POSIX paths are bytes, so there any text round-trips unchanged.)
std::filesystem::path pathFromUtf8(std::string_view text);
std::string utf8Of(const std::filesystem::path& path);

}  // namespace qd::files
