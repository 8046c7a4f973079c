#include "console/multipart_reader.h"

#include <gtest/gtest.h>

namespace qd::console {
namespace {

struct Collected {
  std::vector<PartHeader> parts;
  std::string data;  // of wanted parts
  bool ok = true;
  bool finished = false;
};

// Feeds `body` in pieces of `step` bytes, wanting the parts named "file".
Collected read(const std::string& body, std::size_t step, const std::string& boundary = "XyZ") {
  Collected c;
  MultipartReader reader(boundary, {[&](const PartHeader& h) {
                                      c.parts.push_back(h);
                                      return h.name == "file";
                                    },
                                    [&](std::string_view d) {
                                      c.data.append(d);
                                      return true;
                                    }});
  for (std::size_t i = 0; i < body.size() && c.ok; i += step)
    c.ok = reader.feed(body.substr(i, step));
  c.finished = reader.finished();
  return c;
}

const std::string kForm =
    "preamble\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
    "hello\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\dir\\\\a \\\"b\\\".txt\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "line1\r\n--XyZnot a delimiter\r\n--Xy\r\nend\r\n--XyZ--\r\nepilogue";

TEST(MultipartReader, PartsAndDataWhateverThePieces) {
  for (std::size_t step : {1, 2, 7, 64, 100000}) {
    auto c = read(kForm, step);
    ASSERT_TRUE(c.ok) << step;
    EXPECT_TRUE(c.finished) << step;
    ASSERT_EQ(c.parts.size(), 2u);
    EXPECT_EQ(c.parts[0].name, "note");
    EXPECT_FALSE(c.parts[0].fileName);
    EXPECT_EQ(c.parts[1].fileName, "C:\\dir\\a \"b\".txt");
    EXPECT_EQ(c.data, "line1\r\n--XyZnot a delimiter\r\n--Xy\r\nend") << step;
  }
}

TEST(MultipartReader, MalformedAndUnfinishedBodies) {
  EXPECT_FALSE(read("--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", 5).ok);
  EXPECT_FALSE(
      read("--XyZ\r\n" + std::string(MultipartReader::kMaxHeaderBytes + 10, 'h'), 4096).ok);
  std::string many;
  for (int i = 0; i <= MultipartReader::kMaxParts; ++i) many += "--XyZ\r\n\r\nv\r\n";
  EXPECT_FALSE(read(many + "--XyZ--", 4096).ok);
  auto unfinished =
      read("--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\npartial", 3);
  EXPECT_TRUE(unfinished.ok);
  EXPECT_FALSE(unfinished.finished);
  EXPECT_FALSE(read("no delimiter at all", 3).finished);
}

TEST(MultipartReader, PaddingAfterTheFirstDelimiterIsJudgedAlikeInAnyPieces) {
  const std::string rest =
      "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc\r\n--XyZ--";
  for (std::size_t blanks : {MultipartReader::kMaxPadding, MultipartReader::kMaxPadding + 1}) {
    const std::string body = "--XyZ" + std::string(blanks, ' ') + rest;
    const bool allowed = blanks <= MultipartReader::kMaxPadding;
    for (std::size_t step : {1, 3, 100000}) {
      auto c = read(body, step);
      EXPECT_EQ(c.ok, allowed) << blanks << " blanks, pieces of " << step;
      EXPECT_EQ(c.finished, allowed) << blanks << " blanks, pieces of " << step;
      if (allowed) {
        EXPECT_EQ(c.data, "abc");
      }
    }
  }
}

TEST(MultipartReader, HeaderBlockAtTheLimitIsJudgedAlikeInAnyPieces) {
  for (std::size_t size :
       {MultipartReader::kMaxHeaderBytes, MultipartReader::kMaxHeaderBytes + 1}) {
    std::string header = "Content-Disposition: form-data; name=\"file\"\r\nX-Pad: ";
    header += std::string(size - header.size(), 'a');
    const std::string body = "--XyZ\r\n" + header + "\r\n\r\nabc\r\n--XyZ--";
    const bool allowed = size <= MultipartReader::kMaxHeaderBytes;
    for (std::size_t step : {1, 5, 100000}) {
      auto c = read(body, step);
      EXPECT_EQ(c.ok, allowed) << size << " header bytes, pieces of " << step;
      EXPECT_EQ(c.finished, allowed) << size << " header bytes, pieces of " << step;
    }
  }
}

TEST(MultipartReader, BoundaryOfContentType) {
  EXPECT_EQ(MultipartReader::boundaryOf("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(MultipartReader::boundaryOf("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_FALSE(MultipartReader::boundaryOf("application/json"));
  EXPECT_FALSE(MultipartReader::boundaryOf("multipart/form-data"));
  EXPECT_FALSE(MultipartReader::boundaryOf("multipart/form-data; boundary="));
  EXPECT_FALSE(
      MultipartReader::boundaryOf("multipart/form-data; boundary=" + std::string(71, 'b')));
}

TEST(ContentDisposition, ExtendedFileNameWins) {
  auto h = parseContentDisposition(
      "form-data; name=file; filename=\"a.txt\"; filename*=UTF-8''%C3%A9t%C3%A9.txt");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->name, "file");
  EXPECT_EQ(h->fileName, "\xC3\xA9t\xC3\xA9.txt");
  EXPECT_FALSE(parseContentDisposition("form-data; name=\"unterminated"));
}

}  // namespace
}  // namespace qd::console
