#include "wire/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace qd::wire {
namespace {

TEST(MessagesTest, ExactBytes) {
  struct messageCase {
    std::string got;
    std::string want;
  };
  const messageCase cases[] = {
      {customerHello(), "{\"role\":\"customer\"}\n"},
      {codeMessage("123456"), "{\"code\":\"123456\",\"type\":\"code\"}\n"},
      {peerNotice("joined"), "{\"status\":\"joined\",\"type\":\"peer\"}\n"},
      {peerNotice("ok"), "{\"status\":\"ok\",\"type\":\"peer\"}\n"},
      {peerNotice("left"), "{\"status\":\"left\",\"type\":\"peer\"}\n"},
      {errorMessage(kUnknownRole), "{\"message\":\"Unknown role\",\"type\":\"error\"}\n"},
      {errorMessage(kCodeNotFound), "{\"message\":\"Code not found\",\"type\":\"error\"}\n"},
      {errorMessage(kTooManyWrongCodes),
       "{\"message\":\"Too many wrong codes. Try again in a minute.\",\"type\":\"error\"}\n"},
      {codeMessage("1\"<"), "{\"code\":\"1\\\"\\u003c\",\"type\":\"code\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace qd::wire
