// The Sec-WebSocket-Accept value of RFC 6455: Base64 of the SHA-1 of the client's key and the
// protocol's fixed GUID. SHA-1 is written out here, as this is its only use: OpenSSL's digests
// load much of that library into every relay process.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qd::relay {

std::array<std::uint8_t, 20> sha1(std::string_view bytes);

std::string websocketAccept(std::string_view key);

}  // namespace qd::relay
