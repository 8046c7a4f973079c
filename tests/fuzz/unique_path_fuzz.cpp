// The search for a free name for a received file (uniquePath), in a real folder of its own that
// each input fills with the files, folders and dangling symbolic links it names.
//
// Input: the offered name on the first line; each further line names an entry to make, its
// first byte the kind ("d" folder, "l" symbolic link to nowhere, anything else a file) and the
// rest the name; a line "#N" makes "stem-2.ext" to "stem-N.ext" (N up to 999) for the offered
// name. Every name goes through safeFileName first, as received names do.
//
// Properties: the path lies in the folder and nothing is there; it is the offered name when that
// is free, else "stem-N.ext" with the smallest free N from 2, where ".ext" runs from the last
// dot; with all 998 of those taken, "stem-<seconds>.ext" or "stem-<seconds>-N.ext" with the
// current time.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "files/file_names.h"
#include "files/file_system.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// One folder for the whole run, removed at exit. Held on the heap so that it outlives the exit
// handler that removes it.
const fs::path& workFolder() {
  static const fs::path* folder = [] {
    std::string base = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t && *t) base = t;
    if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";  // memory: fast and no disk wear
    std::string templ = base + "/qd-unique-path-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(workFolder(), ec);
    });
    return new fs::path(templ);
  }();
  return *folder;
}

// Makes one entry; true when it is there afterwards (a name too long for the system is not).
bool make(const fs::path& dir, const std::string& name, char kind) {
  const fs::path path = dir / name;
  if (kind == 'd') return ::mkdir(path.c_str(), 0755) == 0;
  if (kind == 'l') return ::symlink("nowhere/at/all", path.c_str()) == 0;
  std::ofstream out(path);
  return out.good();
}

// Brings the folder to hold exactly `wanted` (name to kind: 'd', 'l' or 'f'), changing only
// what differs from the last input: inputs that fill the 998 numbered names follow one another
// often, and making them afresh each time would slow the run a hundredfold. Returns the names
// that are there.
std::set<std::string> bringFolderTo(const fs::path& dir,
                                    const std::map<std::string, char>& wanted) {
  static std::map<std::string, char> present;
  for (auto it = present.begin(); it != present.end();) {
    const auto w = wanted.find(it->first);
    if (w != wanted.end() && w->second == it->second) {
      ++it;
      continue;
    }
    const fs::path path = dir / it->first;
    if ((it->second == 'd' ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) std::abort();
    it = present.erase(it);
  }
  std::set<std::string> there;
  for (const auto& [name, kind] : wanted) {
    if (present.contains(name) || make(dir, name, kind)) {
      present.emplace(name, kind);
      there.insert(name);
    }
  }
  return there;
}

std::string extensionOf(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qd::fuzz::asText(data, size);
  const auto lines = qd::fuzz::splitFields(input, '\n', 40);
  const fs::path& dir = workFolder();

  const std::string name = qd::files::safeFileName(lines[0]);
  const std::string ext = extensionOf(name);
  const std::string stem = name.substr(0, name.size() - ext.size());

  std::map<std::string, char> wanted;  // the first entry of a name counts
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) continue;
    if (line.front() == '#') {
      const int upTo = std::min(std::atoi(std::string(line.substr(1)).c_str()), 999);
      for (int n = 2; n <= upTo; ++n) wanted.emplace(stem + "-" + std::to_string(n) + ext, 'f');
      continue;
    }
    const char kind = line.front() == 'd' || line.front() == 'l' ? line.front() : 'f';
    wanted.emplace(qd::files::safeFileName(line.substr(1)), kind);
  }
  const std::set<std::string> taken = bringFolderTo(dir, wanted);

  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const fs::path got = qd::files::uniquePath(dir, name);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

  FUZZ_CHECK(!got.empty());
  FUZZ_CHECK(got.parent_path() == dir);
  FUZZ_CHECK(!qd::files::pathTaken(got));
  const std::string gotName = got.filename().string();
  FUZZ_CHECK(!taken.contains(gotName));

  std::string expected;
  if (!taken.contains(name)) {
    expected = name;
  } else {
    for (int n = 2; n <= 999 && expected.empty(); ++n) {
      const std::string candidate = stem + "-" + std::to_string(n) + ext;
      if (!taken.contains(candidate)) expected = candidate;
    }
  }
  if (!expected.empty()) {
    FUZZ_CHECK(gotName == expected);
  } else {
    // stem-<seconds>[-N]ext
    FUZZ_CHECK(gotName.starts_with(stem + "-") && gotName.ends_with(ext));
    std::string_view middle(gotName);
    middle = middle.substr(stem.size() + 1, middle.size() - stem.size() - 1 - ext.size());
    const std::string_view seconds = middle.substr(0, middle.find('-'));
    FUZZ_CHECK(allDigits(seconds));
    const long long s = std::atoll(std::string(seconds).c_str());
    FUZZ_CHECK(s >= before && s <= after);
    if (seconds.size() < middle.size()) FUZZ_CHECK(allDigits(middle.substr(seconds.size() + 1)));
  }
  return 0;
}
