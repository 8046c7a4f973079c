// A streaming reader of multipart/form-data bodies: it is fed the body in pieces as they
// arrive and hands each part's header and data on, holding no more than one header block and
// one delimiter's length of data itself.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qd::console {

struct PartHeader {
  std::string name;                     // the form field
  std::optional<std::string> fileName;  // the file name parameter, when the part has one
};

class MultipartReader {
 public:
  // What to do with a part: onPart is called at each part's start; data of parts for which it
  // returned false is skipped. onData receives the data of wanted parts in order.
  struct Handler {
    std::function<bool(const PartHeader&)> onPart;
    std::function<bool(std::string_view)> onData;  // false stops reading (an error)
  };

  // The boundary of a "multipart/form-data; boundary=..." content type, else nullopt.
  static std::optional<std::string> boundaryOf(std::string_view contentType);

  MultipartReader(std::string boundary, Handler handler);

  // Feeds the next piece of the body. False when the body is malformed (the reader then
  // stays failed) or a handler stopped it.
  bool feed(std::string_view bytes);
  // True once the closing delimiter has been read.
  bool finished() const { return state_ == State::done; }

  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr int kMaxParts = 1000;
  // Blanks allowed between a delimiter and its line break.
  static constexpr std::size_t kMaxPadding = 256;

 private:
  enum class State { preamble, afterDelimiter, headers, data, done, failed };
  bool step();  // one step on buffer_; false when more input is needed or on failure
  bool fail();
  bool emitData(std::size_t n);  // hands the first n buffered bytes on and drops them
  // Whether the delimiter that ends before `pos` is a real one: 1 yes, -1 no, 0 undecided.
  int delimiterEndsAt(std::size_t pos) const;

  std::string delimiter_;  // "\r\n--" + boundary
  Handler handler_;
  State state_ = State::preamble;
  std::string buffer_;
  bool wanted_ = false;
  int parts_ = 0;
};

// Parses the parameters of a Content-Disposition value ("form-data; name=\"file\";
// filename=\"a.txt\""). filename* (RFC 5987, UTF-8) takes precedence over filename.
std::optional<PartHeader> parseContentDisposition(std::string_view value);

}  // namespace qd::console
