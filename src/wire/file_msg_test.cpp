#include "wire/file_msg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

namespace qd::wire {
namespace {

auto fieldsOf(const fileMsg& m) {
  return std::tie(m.Type, m.ID, m.Name, m.Size, m.I, m.Data);
}

fileMsg make(std::string type, std::string id, std::string name, std::int64_t size, std::int64_t i,
             std::string data) {
  return fileMsg{std::move(type), std::move(id), std::move(name), size, i, std::move(data)};
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(WriteFileMsgTest, ExactBytesAndRoundTrip) {
  struct writeCase {
    fileMsg msg;
    std::string want;
  };
  const writeCase cases[] = {
      {make("file-begin", "f1", "report.pdf", 1048576, 0, ""),
       R"({"type":"file-begin","id":"f1","name":"report.pdf","size":1048576,"i":0,"data":""})"},
      {make("file-chunk", "f1", "", 0, 3, "QUJD/+8="),
       R"({"type":"file-chunk","id":"f1","name":"","size":0,"i":3,"data":"QUJD/+8="})"},
      {make("file-done", "f1", "", 0, 0, ""),
       R"({"type":"file-done","id":"f1","name":"","size":0,"i":0,"data":""})"},
      {make("file-begin", "x", "a<b>&\"c\".txt\n", -5, -1, ""),
       R"({"type":"file-begin","id":"x","name":"a\u003cb\u003e\u0026\"c\".txt\n","size":-5,"i":-1,"data":""})"},
      {make("", "", "\xc3\xa9t\xc3\xa9.txt", kMax, kMin, ""),
       "{\"type\":\"\",\"id\":\"\",\"name\":\"\xc3\xa9t\xc3\xa9.txt\",\"size\":9223372036854775807,"
       "\"i\":-9223372036854775808,\"data\":\"\"}"},
  };
  for (const auto& c : cases) {
    const std::string text = writeFileMsg(c.msg);
    EXPECT_EQ(text, c.want);
    std::optional<fileMsg> back = readFileMsg(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(fieldsOf(*back), fieldsOf(c.msg)) << text;
  }
}

TEST(WriteFileMsgTest, InvalidUtf8ComesBackAsReplacementCharacter) {
  const std::string text = writeFileMsg(make("file-begin", "f", "a\xff.txt", 1, 0, ""));
  EXPECT_EQ(text,
            R"({"type":"file-begin","id":"f","name":"a\ufffd.txt","size":1,"i":0,"data":""})");
  std::optional<fileMsg> back = readFileMsg(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "a\xef\xbf\xbd.txt");
}

TEST(ReadFileMsgTest, AcceptsNullsMissingKeysAndUnknownKeys) {
  struct acceptCase {
    std::string_view text;
    fileMsg want;
  };
  const acceptCase cases[] = {
      {"{}", fileMsg{}},
      {"null", fileMsg{}},
      {" {\"id\":\"f\"}\n", make("", "f", "", 0, 0, "")},
      {R"({"type":"file-chunk","data":null,"i":2})", make("file-chunk", "", "", 0, 2, "")},
      {R"({"type":null,"id":null,"name":null,"size":null,"i":null,"data":null})", fileMsg{}},
      {R"({"size":-0,"i":0})", fileMsg{}},
      {R"({"size":9223372036854775807,"i":-9223372036854775808})",
       make("", "", "", kMax, kMin, "")},
      {R"({"data":"QQ==","extra":[1,{"x":2.5}],"Type":7})", make("", "", "", 0, 0, "QQ==")},
      {R"({"i":1,"i":2})", make("", "", "", 0, 2, "")},
  };
  for (const auto& c : cases) {
    std::optional<fileMsg> got = readFileMsg(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(fieldsOf(*got), fieldsOf(c.want)) << c.text;
  }
}

TEST(ReadFileMsgTest, RejectsWrongTypes) {
  const std::string_view cases[] = {
      R"({"size":"5"})",
      R"({"size":1.0})",
      R"({"size":1e3})",
      R"({"size":1E2})",
      R"({"i":0.5})",
      R"({"i":-0.0})",
      R"({"i":9223372036854775808})",
      R"({"i":-9223372036854775809})",
      R"({"size":18446744073709551616})",
      R"({"size":true})",
      R"({"size":[1]})",
      R"({"i":{}})",
      R"({"type":5})",
      R"({"id":true})",
      R"({"name":["a"]})",
      R"({"data":{}})",
      R"({"type":"file-chunk","id":"f","i":1,"data":"QQ==","size":"1"})",
      R"([])",
      R"("file-begin")",
      R"(5)",
      R"({"type":"file-begin")",
      R"({"type":"file-begin"} x)",
      "",
  };
  for (std::string_view text : cases) EXPECT_FALSE(readFileMsg(text)) << text;
}

}  // namespace
}  // namespace qd::wire
