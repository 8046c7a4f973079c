#include "relay/hop_hello.h"

#include "wire/hex.h"
#include "wire/json_read.h"
#include "wire/json_write.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cstdint>

namespace qd::relay {

namespace {
// The proof's input: each field's length before it, so no two field lists read the same.
std::string proven(std::string_view code, std::string_view client, std::string_view time) {
  std::string text = "quarnell-hop";
  for (std::string_view field : {code, client, time}) {
    text += ':';
    text += std::to_string(field.size());
    text += ':';
    text += field;
  }
  return text;
}

std::string proofOf(std::string_view key, std::string_view code, std::string_view client,
                    std::string_view time) {
  const std::string text = proven(code, client, time);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length)) {
    return {};
  }
  return wire::lowerHex({digest, length});
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

std::string hopHello(std::string_view key, std::string_view code, std::string_view client,
                     std::chrono::system_clock::time_point now) {
  const std::string time = std::to_string(unixSeconds(now));
  const std::string proof = proofOf(key, code, client, time);
  return wire::writeSortedObject(
      {{"role", kHopRole}, {"code", code}, {"client", client}, {"time", time}, {"proof", proof}});
}

std::optional<HopClaim> checkHopHello(std::string_view key, const boost::json::object& hello,
                                      std::chrono::system_clock::time_point now) {
  if (key.empty() || wire::stringField(hello, "role") != kHopRole) return std::nullopt;
  HopClaim claim{wire::stringField(hello, "code"), wire::stringField(hello, "client")};
  const std::string time = wire::stringField(hello, "time");
  const std::string proof = wire::stringField(hello, "proof");
  std::int64_t sent = 0;
  const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), sent);
  if (ec != std::errc() || end != time.data() + time.size()) return std::nullopt;
  const std::int64_t age = unixSeconds(now) - sent;
  if (age > kHopHelloLifetime.count() || -age > kHopHelloLifetime.count()) return std::nullopt;
  const std::string expected = proofOf(key, claim.code, claim.client, time);
  if (expected.empty() || proof.size() != expected.size() ||
      CRYPTO_memcmp(proof.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  return claim;
}

}  // namespace qd::relay
