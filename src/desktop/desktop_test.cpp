// The message box text and the command line that hands a URL to Windows' cmd.
#include "desktop/desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "desktop/cmd_start.h"

namespace qd {
namespace {

TEST(CodeBoxTest, TextWithWindowsLineBreaks) {
  EXPECT_EQ(codeBoxText("123456", "Connecting..."),
            "Your code is 123456\r\n\r\nKeep this program open.\r\nConnecting...");
  EXPECT_EQ(codeBoxText("------", ""), "Your code is ------\r\n\r\nKeep this program open.\r\n");
}

struct LineCase {
  std::string url;
  std::string quoted;  // what goes between the quotes after start ""
};

class CmdStartLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CmdStartLineTest, QuotesTheURL) {
  EXPECT_EQ(cmdStartLine(GetParam().url), "cmd /c start \"\" \"" + GetParam().quoted + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CmdStartLineTest,
    ::testing::Values(LineCase{"http://127.0.0.1:8770/", "http://127.0.0.1:8770/"},
                      // cmd's operators are plain characters inside the quotes.
                      LineCase{"http://h/?a=1&b=2|x<y>z^(w);v!", "http://h/?a=1&b=2|x<y>z^(w);v!"},
                      // A quote would end the quoted part and free the & after it.
                      LineCase{"http://h/?q=\"&calc", "http://h/?q=%22&calc"},
                      LineCase{"http://h/a b", "http://h/a%20b"},
                      // Escapes stay; a % that starts none cannot name a variable either.
                      LineCase{"http://h/a%20b%2f", "http://h/a%20b%2f"},
                      LineCase{"http://h/%PATH%", "http://h/%25PATH%25"},
                      LineCase{"http://h/%4", "http://h/%254"},
                      LineCase{"http://h/%", "http://h/%25"},
                      LineCase{"http://h/%g1", "http://h/%25g1"},
                      LineCase{std::string("a\r\nb\tc\x7f") + std::string(1, '\0'),
                               "a%0D%0Ab%09c%7F%00"},
                      LineCase{"http://h/caf\xc3\xa9", "http://h/caf\xc3\xa9"}, LineCase{"", ""}));

// Whatever byte the URL holds, the line keeps exactly its four quotes (so nothing of the URL
// leaves the quoted part), no control character, and no % that is not a %XX escape.
TEST(CmdStartLineSafetyTest, NoByteEscapesTheQuotes) {
  for (int b = 0; b < 256; ++b) {
    const std::string url =
        "http://h/?" + std::string(1, char(b)) + "x&y=%" + std::string(1, char(b));
    const std::string line = cmdStartLine(url);
    SCOPED_TRACE("byte " + std::to_string(b) + ": " + line);
    EXPECT_EQ(std::count(line.begin(), line.end(), '"'), 4);
    EXPECT_EQ(line.back(), '"');
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      EXPECT_FALSE(c < 0x20 || c == 0x7f) << "at " << i;
      if (c == '%') {
        ASSERT_LT(i + 2, line.size());
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(line[i + 2])))
            << "at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qd
