// Finds the relay address that the support site publishes in the text of one of its pages.
// The page is either HTML carrying the address in an attribute or a line of text, or a JSON
// document whose strings hold that HTML with their escapes.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace qd::discovery {

// The relay address in `body`, or the error "relay address missing".
//
// The body is first unescaped in one left-to-right pass ("\/" -> "/", "\"" -> "\"",
// "\u003c" -> "<", "\u003e" -> ">"; replaced text is not looked at again). Then two markers are
// tried in order: `data-relay="` up to the next `"`, and `desk-relay:` up to the next "<". Only
// the first occurrence of each marker counts. A marker gives an address when its terminator
// exists, something lies between the two, and that text, with Unicode white space trimmed from
// both ends, begins with "ws://" or "wss://" (case-sensitive). Nothing else is checked: inner
// white space, host, port and path are kept as they are. Pure; any bytes are accepted.
Result<std::string> scanRelayPage(std::string_view body);

}  // namespace qd::discovery
