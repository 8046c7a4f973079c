// JSON writing for the messages that the relay and the agent put on the wire. The output is
// byte-exact: peers and tests compare it to fixed texts, so no general-purpose serializer is
// used. Strings are escaped the way every sender of this system escapes them: '"' and '\\',
// control characters, "<", ">", "&", U+2028 and U+2029 as escapes (lower-case hex), and every
// byte that is not part of valid UTF-8 as the escape of U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qd::wire {

// Appends `s` to `out` as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view s);

// An object of string values with its keys in ascending byte order, followed by one line
// feed. Used for the customer hello and every message the relay writes itself. Keys are
// written as given (escaped); duplicate keys are the caller's mistake and are kept.
std::string writeSortedObject(std::vector<std::pair<std::string_view, std::string_view>> fields);

}  // namespace qd::wire
