#include "desktop/cmd_start.h"

namespace qd {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 0x0f];
}

}  // namespace

// cmd gets this line as it is and parses it itself: backslashes mean nothing to it (unlike the
// C runtime's argument rules), and since the command after /c does not begin with a quote,
// cmd's habit of stripping a first and last quote from it does not apply.
std::string cmdStartLine(std::string_view url) {
  std::string line = "cmd /c start \"\" \"";
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    const bool startsEscape =
        c == '%' && i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]);
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '"' || (c == '%' && !startsEscape)) {
      appendEscape(line, c);
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '"';
  return line;
}

}  // namespace qd
