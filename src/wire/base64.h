// Base64 with the standard alphabet and "=" padding (RFC 4648), as file chunks carry it on the
// wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qd::wire {

// Decodes `text`. Carriage returns and line feeds anywhere are skipped; everything else must be
// strict padded Base64: a length (without the line breaks) that is a multiple of 4, only
// alphabet characters, and "=" only as the last one or two characters of the last group.
// Unused low bits of a padded group need not be zero. nullopt on any violation.
std::optional<std::string> decodeBase64(std::string_view text);

// Encodes `bytes` with padding and without line breaks.
std::string encodeBase64(std::string_view bytes);

}  // namespace qd::wire
