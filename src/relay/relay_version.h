// quarnell-relay's version: the project's, which the build passes in.
#pragma once

#include <string_view>

#ifndef QD_RELAY_VERSION
#define QD_RELAY_VERSION "unversioned"
#endif

namespace qd::relay {
inline constexpr std::string_view kRelayVersion = QD_RELAY_VERSION;
}  // namespace qd::relay
