#include "files/file_system.h"

#include <utility>

namespace qd::files {

OpenFile::OpenFile(OpenFile&& other) noexcept : handle_(std::exchange(other.handle_, noHandle)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, noHandle);
  }
  return *this;
}

OpenFile::~OpenFile() {
  (void)close();
}

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace qd::files
