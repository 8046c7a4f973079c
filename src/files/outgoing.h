// Sending one of the person's files to the technician: "file-begin", the chunks, "file-done",
// written one whole message at a time through the session's writer, with the progress shown
// as the status text.
#pragma once

#include "base/result.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qd::files {

// Bytes read from the file for one chunk, before Base64.
inline constexpr std::size_t fileChunkBytes = 196608;

struct OutgoingLink {
  // Writes one text message on the relay connection; "" when written, else the error
  // ("not connected" when there is no connection).
  std::function<boost::asio::awaitable<std::string>(std::string message)> writeText;
  // Sets the status text and keeps the code.
  std::function<void(std::string_view status)> setStatus;
};

// Reads up to `n` bytes of the file into `out`; 0 at its end.
using FileReader = std::function<Result<std::size_t>(char* out, std::size_t n)>;

// 100 when size <= 0, else got * 100 / size truncated.
std::int64_t percent(std::int64_t got, std::int64_t size);

// The transfer id of this moment: nanoseconds since 1970 in decimal.
std::string transferID();

// Sends the file; "" when "file-done" was written, else the error ("too large" when `size`
// is below 0 or above the limit, before anything is sent).
boost::asio::awaitable<std::string> sendLocalFile(const OutgoingLink& link, std::string name,
                                                  FileReader read, std::int64_t size);

}  // namespace qd::files
