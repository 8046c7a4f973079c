// The rule that makes any offered file name (from the technician's "file-begin", or from an
// upload) a safe base name, and the transfer-id rule.
//
// Properties: the name is never empty, is valid UTF-8, holds no separator, control character or
// other character that Windows refuses (< > : " | ? *), neither begins nor ends with a dot or a
// space, is never "_" and is unchanged by a second pass; a name without any folder or drive part
// keeps every character but those (turned into "_") and the dots and spaces at its ends. The
// device-name guard (withoutDeviceName) adds at most one "_" in front, after which the name is
// no device and still safe.
#include <cstdint>
#include <string>

#include "files/file_names.h"
#include "fuzz_support.h"

namespace {

using qd::fuzz::validUtf8;

bool forbidden(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
         c == '|' || c == '?' || c == '*';
}

// Steps after the base name, for a name that is valid UTF-8 and already a base name.
std::string expectedForBase(std::string_view base) {
  std::string out;
  for (char c : base) out.push_back(forbidden(static_cast<unsigned char>(c)) ? '_' : c);
  const auto first = out.find_first_not_of(". ");
  if (first == std::string::npos) return "file";
  out = out.substr(first, out.find_last_not_of(". ") - first + 1);
  return out == "_" ? "file" : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qd::fuzz::asText(data, size);

  const std::string name = qd::files::safeFileName(input);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(validUtf8(name));
  for (char c : name) FUZZ_CHECK(!forbidden(static_cast<unsigned char>(c)));
  FUZZ_CHECK(name.front() != '.' && name.front() != ' ');
  FUZZ_CHECK(name.back() != '.' && name.back() != ' ');
  FUZZ_CHECK(name != "_");
  FUZZ_CHECK(qd::files::safeFileName(name) == name);

  // The Windows device-name guard on top: "_" in front or nothing, and never a second time.
  const std::string local = qd::files::withoutDeviceName(name);
  FUZZ_CHECK(local == name || local == "_" + name);
  FUZZ_CHECK(qd::files::withoutDeviceName(local) == local);
  FUZZ_CHECK(qd::files::safeFileName(local) == local);

  const bool plainBase = input.find_first_of("/\\") == std::string_view::npos &&
                         !(input.size() >= 2 && input[1] == ':');
  if (plainBase && validUtf8(input)) FUZZ_CHECK(name == expectedForBase(input));

  const bool idValid = qd::files::validFileID(input);
  bool expectedValid = !input.empty() && input.size() <= 40;
  for (char c : input) {
    expectedValid = expectedValid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                      (c >= '0' && c <= '9') || c == '-');
  }
  FUZZ_CHECK(idValid == expectedValid);
  return 0;
}
