// The console's streaming multipart/form-data reader (uploads), with its Content-Type and
// Content-Disposition parsers.
//
// Input: the boundary on the first line, the body after it. In the body, a byte 0x01 followed by
// a byte X and two bytes N (big-endian) stands for N copies of X (20 KiB in all at most), so that
// short inputs reach the reader's limits (16 KiB of headers, 256 blanks of padding).
//
// Properties: the body read in one piece and read in random pieces (and byte by byte) gives the
// same parts, the same data and the same outcome; data is handed on only for the parts that
// were wanted; a well-formed form built from the input (its data holding anything but the
// delimiter itself: partial delimiters, "--", bare CR and LF) reads back exactly, in any pieces.
#include <cstdint>
#include <string>
#include <vector>

#include "console/multipart_reader.h"
#include "fuzz_support.h"

namespace {

using qd::console::MultipartReader;
using qd::console::PartHeader;

struct Outcome {
  struct Part {
    std::string name;
    std::optional<std::string> fileName;
    bool wanted;
    std::string data;
  };
  std::vector<Part> parts;
  bool ok = true;
  bool finished = false;

  bool operator==(const Outcome& o) const {
    if (ok != o.ok || finished != o.finished || parts.size() != o.parts.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Part& a = parts[i];
      const Part& b = o.parts[i];
      if (a.name != b.name || a.fileName != b.fileName || a.wanted != b.wanted ||
          a.data != b.data) {
        return false;
      }
    }
    return true;
  }
};

// Reads `body` in pieces whose sizes `pieceSize` picks; parts named "skip" are not wanted.
template <class PieceSize>
Outcome read(const std::string& boundary, std::string_view body, PieceSize pieceSize) {
  Outcome out;
  MultipartReader reader(boundary, {[&](const PartHeader& h) {
                                      const bool wanted = h.name != "skip";
                                      out.parts.push_back({h.name, h.fileName, wanted, {}});
                                      return wanted;
                                    },
                                    [&](std::string_view d) {
                                      FUZZ_CHECK(!out.parts.empty() && out.parts.back().wanted);
                                      FUZZ_CHECK(!d.empty());
                                      out.parts.back().data.append(d);
                                      return true;
                                    }});
  std::size_t at = 0;
  while (at < body.size() && out.ok) {
    const std::size_t n = std::min(pieceSize(), body.size() - at);
    out.ok = reader.feed(body.substr(at, n));
    at += n;
  }
  if (out.ok) out.ok = reader.feed({});
  out.finished = reader.finished();
  return out;
}

Outcome readWhole(const std::string& boundary, std::string_view body) {
  return read(boundary, body, [&] { return body.size(); });
}

void checkPieces(const std::string& boundary, std::string_view body, std::string_view seed) {
  const Outcome whole = readWhole(boundary, body);
  qd::fuzz::Random random(seed);
  const Outcome pieces = read(boundary, body, [&] {
    // Mostly small pieces, now and then a large one.
    return random.next() % 8 == 0 ? random.between(1, 4096) : random.between(1, 24);
  });
  FUZZ_CHECK(pieces == whole);
  // Byte by byte; a long body in pieces of 1 to 3 bytes, which still cut it everywhere.
  if (body.size() <= 4096) {
    FUZZ_CHECK(read(boundary, body, [] { return std::size_t{1}; }) == whole);
  } else {
    FUZZ_CHECK(read(boundary, body, [&] { return random.between(1, 3); }) == whole);
  }
}

std::string expand(std::string_view body) {
  std::string out;
  std::size_t budget = 20 * 1024;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\x01' && i + 3 < body.size()) {
      const std::size_t n =
          std::min<std::size_t>(budget, static_cast<unsigned char>(body[i + 2]) * 256u +
                                            static_cast<unsigned char>(body[i + 3]));
      out.append(n, body[i + 1]);
      budget -= n;
      i += 3;
    } else {
      out.push_back(body[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qd::fuzz::asText(data, size);
  const auto fields = qd::fuzz::splitFields(input, '\n', 2);
  const std::string_view line = fields[0];
  const std::string expanded = expand(fields.size() > 1 ? fields[1] : std::string_view());
  const std::string_view body = expanded;

  // The header parsers on the first line as it stands.
  if (auto b = MultipartReader::boundaryOf(line)) {
    FUZZ_CHECK(!b->empty() && b->size() <= 70 && b->back() != ' ');
  }
  (void)qd::console::parseContentDisposition(line);

  std::string boundary(line.substr(0, 70));
  if (boundary.empty()) boundary = "XyZ";
  const auto parsed =
      MultipartReader::boundaryOf("multipart/form-data; boundary=\"" + boundary + "\"");
  if (boundary.find_first_of("\"\\") == std::string::npos && boundary.back() != ' ') {
    FUZZ_CHECK(parsed == boundary);
  }

  checkPieces(boundary, body, input);

  // A well-formed form around the body as file data, unless the delimiter occurs before the
  // one that ends the data (inside it, or straddling its end).
  const std::string delimiter = "\r\n--" + boundary;
  if ((std::string(body) + delimiter).find(delimiter) == body.size()) {
    const std::string form =
        "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"skip\"\r\n\r\n" +
        "ignored\r\n--" + boundary + "\r\n" +
        "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n" +
        "Content-Type: application/octet-stream\r\n\r\n" + std::string(body) + delimiter + "--\r\n";
    const Outcome got = readWhole(boundary, form);
    FUZZ_CHECK(got.ok && got.finished);
    FUZZ_CHECK(got.parts.size() == 2);
    FUZZ_CHECK(got.parts[0].name == "skip" && got.parts[0].data.empty());
    FUZZ_CHECK(got.parts[1].name == "file" && got.parts[1].fileName == "a.txt");
    FUZZ_CHECK(got.parts[1].data == body);
    checkPieces(boundary, form, body);
  }
  return 0;
}
