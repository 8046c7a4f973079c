// The fixed messages of a session: hellos, the code message, peer notices and the relay's
// error messages, each exactly as it goes on the wire (sorted keys, one line feed at the end).
#pragma once

#include <string>
#include <string_view>

namespace qd::wire {

// {"role":"customer"}\n
std::string customerHello();
// {"code":"NNNNNN","type":"code"}\n
std::string codeMessage(std::string_view code);
// {"status":"<status>","type":"peer"}\n  status is "joined", "ok" or "left".
std::string peerNotice(std::string_view status);
// {"message":"<message>","type":"error"}\n  message is "Unknown role" or "Code not found".
std::string errorMessage(std::string_view message);

inline constexpr std::string_view kUnknownRole = "Unknown role";
inline constexpr std::string_view kCodeNotFound = "Code not found";
// A technician hello from an address that has used up its wrong codes for the minute.
inline constexpr std::string_view kTooManyWrongCodes =
    "Too many wrong codes. Try again in a minute.";

}  // namespace qd::wire
