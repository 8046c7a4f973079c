#include "console/multipart_reader.h"

#include "base/ascii_text.h"

#include <algorithm>
#include <cctype>

namespace qd::console {

namespace {
bool isSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  return c > 32 && c < 127 && !isSpecial(c);
}

// Parses "; key=value; key=\"quoted\"" parameters after the first token of `value`, calling
// `onParam` for each. False when the syntax is broken.
template <class OnParam>
bool parseParams(std::string_view value, OnParam onParam) {
  auto semi = value.find(';');
  if (semi == std::string_view::npos) return true;
  std::string_view rest = value.substr(semi + 1);
  while (true) {
    rest = trimBlanks(rest);
    if (rest.empty()) return true;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key = toLowerAscii(trimBlanks(rest.substr(0, eq)));
    if (key.empty() || !std::all_of(key.begin(), key.end(), isTokenChar)) return false;
    rest = trimBlanks(rest.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash escapes only the special characters, so a Windows path keeps its
        // backslashes ("C:\Users\a.txt") as browsers and form libraries send them.
        if (rest[i] == '\\' && i + 1 < rest.size() && isSpecial(rest[i + 1])) ++i;
        val.push_back(rest[i]);
      }
      if (i >= rest.size()) return false;
      rest.remove_prefix(i + 1);
    } else {
      std::size_t i = 0;
      while (i < rest.size() && rest[i] != ';') ++i;
      val = std::string(trimBlanks(rest.substr(0, i)));
      rest.remove_prefix(i);
    }
    onParam(key, std::move(val));
    rest = trimBlanks(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
  }
}

// "UTF-8''percent%20encoded" as its bytes; nullopt for other charsets or bad escapes.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = toLowerAscii(v.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (std::size_t i = second + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    if (i + 2 >= v.size() || !std::isxdigit(static_cast<unsigned char>(v[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}
}  // namespace

std::optional<std::string> MultipartReader::boundaryOf(std::string_view contentType) {
  auto semi = contentType.find(';');
  if (toLowerAscii(trimBlanks(contentType.substr(0, semi))) != "multipart/form-data")
    return std::nullopt;
  std::optional<std::string> boundary;
  if (!parseParams(contentType, [&](const std::string& key, std::string value) {
        if (key == "boundary") boundary = std::move(value);
      })) {
    return std::nullopt;
  }
  // RFC 2046: 1 to 70 characters, not ending in a space.
  if (!boundary || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ') {
    return std::nullopt;
  }
  return boundary;
}

std::optional<PartHeader> parseContentDisposition(std::string_view value) {
  PartHeader header;
  std::optional<std::string> extended;
  bool ok = parseParams(value, [&](const std::string& key, std::string v) {
    if (key == "name") header.name = std::move(v);
    if (key == "filename") header.fileName = std::move(v);
    if (key == "filename*") extended = decodeExtendedValue(v);
  });
  if (!ok) return std::nullopt;
  if (extended) header.fileName = std::move(extended);
  return header;
}

MultipartReader::MultipartReader(std::string boundary, Handler handler)
    : delimiter_("\r\n--" + boundary), handler_(std::move(handler)) {
  // The first delimiter may open the body directly, without the line break before it.
  buffer_ = "\r\n";
}

bool MultipartReader::emitData(std::size_t n) {
  if (n == 0) return true;
  bool ok = !wanted_ || handler_.onData(std::string_view(buffer_).substr(0, n));
  buffer_.erase(0, n);
  return ok;
}

int MultipartReader::delimiterEndsAt(std::size_t pos) const {
  std::string_view rest = std::string_view(buffer_).substr(pos);
  if (rest.size() < 2) return 0;
  if (rest.starts_with("--")) return 1;
  std::size_t i = 0;
  while (i < rest.size() && i <= kMaxPadding && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  if (i > kMaxPadding) return -1;
  if (i + 2 > rest.size()) return rest.substr(i) == "\r" || i == rest.size() ? 0 : -1;
  return rest.substr(i, 2) == "\r\n" ? 1 : -1;
}

bool MultipartReader::fail() {
  state_ = State::failed;
  buffer_.clear();
  return false;
}

bool MultipartReader::feed(std::string_view bytes) {
  if (state_ == State::failed) return false;
  if (state_ == State::done) return true;  // the epilogue is ignored
  buffer_.append(bytes);
  while (step()) {
  }
  return state_ != State::failed;
}

bool MultipartReader::step() {
  switch (state_) {
    case State::preamble: {
      auto at = buffer_.find(delimiter_);
      if (at == std::string::npos) {
        // Keep only what could be the start of a delimiter.
        if (buffer_.size() >= delimiter_.size())
          buffer_.erase(0, buffer_.size() - delimiter_.size() + 1);
        return false;
      }
      buffer_.erase(0, at + delimiter_.size());
      state_ = State::afterDelimiter;
      return true;
    }
    case State::afterDelimiter: {
      // "--" closes the body; otherwise optional padding and a line break open a part.
      if (buffer_.size() < 2) return false;
      if (buffer_.compare(0, 2, "--") == 0) {
        state_ = State::done;
        buffer_.clear();
        return false;
      }
      // At most kMaxPadding blanks before the line break, decided alike however the body is
      // cut: once kMaxPadding + 2 bytes have come without a line break, none can come in time.
      auto eol = buffer_.find("\r\n");
      if (eol == std::string::npos) return buffer_.size() > kMaxPadding + 1 ? fail() : false;
      if (eol > kMaxPadding || !trimBlanks(std::string_view(buffer_).substr(0, eol)).empty()) {
        return fail();
      }
      buffer_.erase(0, eol + 2);
      if (++parts_ > kMaxParts) return fail();
      state_ = State::headers;
      return true;
    }
    case State::headers: {
      auto end = buffer_.find("\r\n\r\n");
      bool noHeaders = buffer_.starts_with("\r\n");
      if (end == std::string::npos && !noHeaders) {
        // A block of kMaxHeaderBytes still fits until its blank line has come (4 bytes more).
        return buffer_.size() > kMaxHeaderBytes + 3 ? fail() : false;
      }
      std::size_t blockEnd = noHeaders ? 0 : end;
      if (blockEnd > kMaxHeaderBytes) return fail();
      std::optional<PartHeader> header = PartHeader{};
      std::string_view block(buffer_.data(), blockEnd);
      while (!block.empty()) {
        auto eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return fail();
        if (toLowerAscii(trimBlanks(line.substr(0, colon))) == "content-disposition") {
          header = parseContentDisposition(trimBlanks(line.substr(colon + 1)));
          if (!header) return fail();
        }
      }
      buffer_.erase(0, blockEnd + (noHeaders ? 2 : 4));
      wanted_ = handler_.onPart(*header);
      state_ = State::data;
      return true;
    }
    case State::data: {
      // A delimiter counts only when "--" or a line break (after optional padding) follows
      // it; anything else is data that happens to contain the boundary.
      std::size_t searchFrom = 0;
      for (;;) {
        auto at = buffer_.find(delimiter_, searchFrom);
        if (at == std::string::npos) {
          std::size_t keep = delimiter_.size() - 1;
          std::size_t emit =
              std::max(searchFrom, buffer_.size() > keep ? buffer_.size() - keep : 0);
          if (!emitData(emit)) return fail();
          return false;
        }
        int verdict = delimiterEndsAt(at + delimiter_.size());
        if (verdict < 0) {
          searchFrom = at + 1;
          continue;
        }
        if (!emitData(at)) return fail();
        if (verdict == 0) return false;  // wait for the bytes that decide
        buffer_.erase(0, delimiter_.size());
        state_ = State::afterDelimiter;
        return true;
      }
    }
    case State::done:
    case State::failed:
      return false;
  }
  return false;
}

}  // namespace qd::console
