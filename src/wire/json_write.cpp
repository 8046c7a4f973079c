#include "wire/json_write.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace qd::wire {
namespace {

// True for every byte that cannot be copied into a quoted string as it stands: control
// characters, '"', '\\', the three HTML-sensitive characters, and every non-ASCII byte (those
// are checked for valid UTF-8 and for U+2028/U+2029 one sequence at a time).
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  }
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid, shortest-form UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0
// when that byte does not start one. Surrogates and code points above U+10FFFF are invalid.
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = at(i);
  std::size_t len = 0;
  unsigned char lo = 0x80;  // allowed range of the second byte
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return len;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char esc[6] = {'\\',
                       'u',
                       kHex[(code >> 12) & 0xF],
                       kHex[(code >> 8) & 0xF],
                       kHex[(code >> 4) & 0xF],
                       kHex[code & 0xF]};
  out.append(esc, sizeof esc);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t runStart = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // The common case: a long run of plain ASCII (Base64 file data, codes, names).
    while (i < n && !kNeedsCare[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n) break;

    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const std::size_t len = validSequenceLength(s, i);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      const bool lineSeparator = len == 3 && b == 0xE2 &&
                                 static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
      if (len != 0 && !lineSeparator) {
        i += len;  // valid character: stays in the run
        continue;
      }
      out.append(s.data() + runStart, i - runStart);
      if (lineSeparator) {
        appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
      } else {
        appendUnicodeEscape(out, 0xFFFD);  // one replacement per invalid byte
        i += 1;
      }
      runStart = i;
      continue;
    }

    out.append(s.data() + runStart, i - runStart);
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        appendUnicodeEscape(out, b);
        break;  // other controls, '<', '>', '&'
    }
    ++i;
    runStart = i;
  }
  out.append(s.data() + runStart, n - runStart);
  out.push_back('"');
}

std::string writeSortedObject(std::vector<std::pair<std::string_view, std::string_view>> fields) {
  // std::string_view orders by unsigned byte value (char_traits<char>::lt).
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t size = 3;
  for (const auto& [key, value] : fields) size += key.size() + value.size() + 6;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out.push_back(',');
    first = false;
    appendQuoted(out, key);
    out.push_back(':');
    appendQuoted(out, value);
  }
  out.append("}\n");
  return out;
}

}  // namespace qd::wire
