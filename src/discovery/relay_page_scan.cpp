#include "discovery/relay_page_scan.h"

#include <array>

namespace qd::discovery {
namespace {

std::string unescape(std::string_view body) {
  struct Replacement {
    std::string_view from;
    char to;
  };
  static constexpr std::array<Replacement, 4> replacements{{
      {"\\/", '/'},
      {"\\\"", '"'},
      {"\\u003c", '<'},
      {"\\u003e", '>'},
  }};
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    bool replaced = false;
    if (body[i] == '\\') {
      for (const auto& r : replacements) {
        if (body.substr(i).starts_with(r.from)) {
          out.push_back(r.to);
          i += r.from.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(body[i++]);
  }
  return out;
}

// The characters with the Unicode White_Space property beyond ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> wideSpaces{
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool asciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The length of the white-space character at the front (atEnd false) or the back of `s`, or 0.
size_t spaceLength(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  if (asciiSpace(atEnd ? s.back() : s.front())) return 1;
  auto matches = [&](std::string_view w) { return atEnd ? s.ends_with(w) : s.starts_with(w); };
  for (std::string_view w : wideSpaces) {
    if (matches(w)) return w.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceLength(s, false)) s.remove_prefix(n);
  while (size_t n = spaceLength(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace

Result<std::string> scanRelayPage(std::string_view body) {
  struct Marker {
    std::string_view start;
    char terminator;
  };
  static constexpr std::array<Marker, 2> markers{{
      {"data-relay=\"", '"'},
      {"desk-relay:", '<'},
  }};
  const std::string text = unescape(body);
  const std::string_view view = text;
  for (const auto& m : markers) {
    const size_t at = view.find(m.start);
    if (at == std::string_view::npos) continue;
    const size_t from = at + m.start.size();
    const size_t end = view.find(m.terminator, from);
    if (end == std::string_view::npos || end == from) continue;
    const std::string_view value = trimSpace(view.substr(from, end - from));
    if (value.starts_with("ws://") || value.starts_with("wss://")) return std::string(value);
  }
  return Error{"relay address missing"};
}

}  // namespace qd::discovery
