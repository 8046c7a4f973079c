#include "files/file_names.h"

#include "files/file_system.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace qd::files {
namespace {

constexpr bool isSlash(char c) {
  return c == '/';
}

// Index of the second "/" at or after `from`, or the length of `path` when there is none:
// the end of the server-and-share part of a network name.
std::size_t shareEnd(std::string_view path, std::size_t from) {
  int seen = 0;
  for (std::size_t i = from; i < path.size(); ++i) {
    if (isSlash(path[i]) && ++seen == 2) return i;
  }
  return path.size();
}

// Whether `path` starts with `prefix` (ASCII letters in any case) followed by "/" or the end.
bool startsWithElement(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = path[i];
    char b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return path.size() == prefix.size() || isSlash(path[prefix.size()]);
}

// Length of the Windows volume part at the front of `path`, whose separators are all "/".
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // drive, as in C:
  if (path.empty() || !isSlash(path[0])) return 0;
  if (startsWithElement(path, "//./UNC")) return shareEnd(path, 8);
  if (startsWithElement(path, "//.") || startsWithElement(path, "//?") ||
      startsWithElement(path, "/??")) {
    if (path.size() == 3) return 3;
    const std::size_t slash = path.find('/', 4);
    return slash == std::string_view::npos ? path.size() : slash;
  }
  if (path.size() >= 2 && isSlash(path[1])) return shareEnd(path, 2);  // //server/share
  return 0;
}

// The last element of `path` by the Windows rules, with "/" as the only separator left.
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSlash(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeLength(path));
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "\\";
  return path;
}

// Length of the valid UTF-8 sequence at the front of `s` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when it does not start with one.
std::size_t utf8Length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return len;
}

bool forbiddenInName(char c) {
  return static_cast<unsigned char>(c) < 0x20 ||
         std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
}

std::filesystem::path numbered(const std::filesystem::path& dir, std::string_view stem,
                               std::string_view suffix, std::string_view ext) {
  std::string name;
  name.reserve(stem.size() + suffix.size() + ext.size() + 1);
  name.append(stem).append("-").append(suffix).append(ext);
  return dir / pathFromUtf8(name);
}

}  // namespace

bool validFileID(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string safeFileName(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::string_view base = baseName(slashed);

  std::string out;
  out.reserve(base.size());
  for (std::size_t i = 0; i < base.size();) {
    const std::size_t len = utf8Length(base.substr(i));
    if (len == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD for the one byte that starts no valid character
      i += 1;
    } else if (len == 1 && forbiddenInName(base[i])) {
      out.push_back('_');
      i += 1;
    } else {
      out.append(base.substr(i, len));
      i += len;
    }
  }

  const std::size_t first = out.find_first_not_of(". ");
  if (first == std::string::npos) return "file";
  out = out.substr(first, out.find_last_not_of(". ") - first + 1);
  if (out == "_") return "file";
  return out;
}

std::string withoutDeviceName(std::string name) {
  std::string_view stem = std::string_view(name).substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto numbered = [&](std::string_view prefix) {
    if (upper.size() < 4 || upper.compare(0, 3, prefix) != 0) return false;
    const std::string_view number = std::string_view(upper).substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";  // ¹ ² ³
  };
  const bool device = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                      upper == "CONIN$" || upper == "CONOUT$" || numbered("COM") || numbered("LPT");
  if (device) name.insert(0, "_");
  return name;
}

std::filesystem::path uniquePath(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::path path = dir / pathFromUtf8(name);
  if (!pathTaken(path)) return path;

  std::string_view ext;
  for (std::size_t i = name.size(); i-- > 0 && name[i] != '/' && name[i] != '\\';) {
    if (name[i] == '.') {
      ext = name.substr(i);
      break;
    }
  }
  const std::string_view stem = name.substr(0, name.size() - ext.size());

  for (int n = 2; n <= 999; ++n) {
    path = numbered(dir, stem, std::to_string(n), ext);
    if (!pathTaken(path)) return path;
  }
  // 998 numbered names taken. Fall back on the time, and never on a name that is taken.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string stamp = std::to_string(seconds);
  path = numbered(dir, stem, stamp, ext);
  if (!pathTaken(path)) return path;
  for (int n = 2; n <= 999; ++n) {
    path = numbered(dir, stem, stamp + "-" + std::to_string(n), ext);
    if (!pathTaken(path)) return path;
  }
  return {};
}

std::string partialName(std::string_view wanted) {
  return std::string(".").append(wanted).append(".part");
}

Result<std::filesystem::path> downloadsDir() {
  Result<std::filesystem::path> home = homeFolder();
  if (!home) return home;
  std::filesystem::path dir = *home / "Downloads" / "Quarnell";
  if (const std::error_code ec = makeFolders(dir)) return Error{ec.message()};
  return dir;
}

}  // namespace qd::files
