#include "wire/base64.h"

#include <openssl/evp.h>

#include <array>
#include <cstddef>

namespace qd::wire {
namespace {

constexpr std::array<bool, 256> alphabetTable() {
  std::array<bool, 256> t{};
  for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = true;
  t['+'] = true;
  t['/'] = true;
  return t;
}
constexpr std::array<bool, 256> inAlphabet = alphabetTable();

// OpenSSL's block functions take an int length, so input goes through in pieces of this many
// characters: a multiple of 4 for decoding and of 3 for encoding, so that only the last piece
// can hold padding.
constexpr std::size_t pieceChars = std::size_t{3} << 16;

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string joined;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    joined.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') joined.push_back(c);
    }
    text = joined;
  }
  if (text.size() % 4 != 0) return std::nullopt;

  // EVP_DecodeBlock reads "=" as zero bits wherever it stands and skips white space at both
  // ends, so the strict rules are checked here first.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!inAlphabet[static_cast<unsigned char>(text[i])]) return std::nullopt;
  }

  std::string out(text.size() / 4 * 3, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += pieceChars) {
    const std::string_view piece = text.substr(at, pieceChars);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                  reinterpret_cast<const unsigned char*>(piece.data()),
                                  static_cast<int>(piece.size()));
    if (n < 0) return std::nullopt;
    written += static_cast<std::size_t>(n);
  }
  // The decoder counts every group as three bytes, padded ones included.
  out.resize(written - padding);
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // +1: EVP writes a final NUL
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += pieceChars) {
    const std::string_view piece = bytes.substr(at, pieceChars);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size())));
  }
  out.resize(written);
  return out;
}

}  // namespace qd::wire
