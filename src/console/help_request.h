// Reading the body of a help request: {"server": "..."}.
#pragma once

#include <string>
#include <string_view>

namespace qd::console {

// The "server" member of the first JSON value in `body`, its name matched without regard to
// ASCII letter case (the last such member counts). "" when the body is empty, not JSON, not
// an object, or has no string "server". Whatever follows the first value is ignored.
std::string readHelpServer(std::string_view body);

}  // namespace qd::console
