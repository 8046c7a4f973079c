#include "files/file_system.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::files {
namespace {

std::error_code lastError() {
  return {errno, std::generic_category()};
}

bool isFolder(const std::filesystem::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<OpenFile> OpenFile::create(const std::filesystem::path& path) {
  int fd;
  do {
    // O_EXCL: the name was found free a moment ago; a file that appeared since is left alone.
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error{lastError().message()};
  return OpenFile(fd);
}

std::error_code OpenFile::write(std::string_view bytes) {
  if (!isOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code OpenFile::close() {
  if (!isOpen()) return {};
  const int fd = static_cast<int>(std::exchange(handle_, noHandle));
  // On Linux the descriptor is gone even when close fails (EINTR included), so no retry.
  if (::close(fd) != 0) return lastError();
  return {};
}

Result<std::filesystem::path> homeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error{"HOME is not set"};
  return std::filesystem::path(home);
}

std::error_code makeFolders(const std::filesystem::path& dir) {
  if (isFolder(dir)) return {};
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (std::error_code ec = makeFolders(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  const std::error_code ec = lastError();
  // Someone else may have made it in the meantime; only a folder will do.
  if (errno == EEXIST && isFolder(dir)) return {};
  return ec == std::errc::file_exists ? std::make_error_code(std::errc::not_a_directory) : ec;
}

bool pathTaken(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::error_code removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return lastError();
  return {};
}

std::error_code moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return lastError();
  // A file system whose rename cannot refuse to replace: a second link, which is made only
  // where nothing is, then the first one removed.
  if (::link(from.c_str(), to.c_str()) != 0) return lastError();
  (void)::unlink(from.c_str());
  return {};
}

std::string localFileName(std::string name) {
  return name;  // every name that safeFileName makes is a plain file name here
}

std::error_code markFromInternet(const std::filesystem::path&) {
  return {};  // no zone mark on POSIX systems
}

}  // namespace qd::files
