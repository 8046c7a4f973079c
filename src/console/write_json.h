// The console's JSON replies: one object of string values, keys in ascending byte order,
// escaped like every message of the system, one line feed at the end.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qd::console {

using JsonFields = std::vector<std::pair<std::string_view, std::string_view>>;

// The body of a JSON reply.
std::string writeJSON(JsonFields fields);

}  // namespace qd::console
