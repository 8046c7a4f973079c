/*
 * Turns relay events into text lines and writes each to the stream in one piece. The event methods
 * only pack their arguments into key=value fields and hand them to write(), which adds the time,
 * quotes values where needed and appends the newline. Errors pass `always` as true and so get
 * through a quiet log; the other events here do not. The line is built before the lock is taken,
 * so lines of two threads can land slightly out of time order, but not mixed.
 */
#include "relay/event_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qd::relay {

namespace {

// UTC with milliseconds: "2026-12-31T09:15:02.481Z".
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // What is left after the whole seconds: 1700000000481 ms since the epoch gives 481.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(millis));
  return text;
}

// A field's value as it is, or quoted with \" \\ and control bytes escaped when it holds a
// space, a quote, a backslash or a control byte (or is empty), so a line always parses back.
void appendValue(std::string& line, std::string_view value) {
  bool plain = !value.empty();
  // Read as unsigned, bytes from 0x80 up compare above the space, so UTF-8 text stays unquoted; as
  // signed chars they would be negative and force quotes.
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '\\' || c == 0x7f) plain = false;
  }
  if (plain) {
    line += value;
    return;
  }
  line += '"';
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      line += '\\';
      line += char(c);
    } else if (c < ' ' || c == 0x7f) {
      // A newline becomes the four characters \x0a, so a value cannot start a new line; with the
      // terminating null that takes 5 of the 8 bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      line += escaped;
    } else {
      line += char(c);
    }
  }
  line += '"';
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  // Converted to seconds as a double first, so 1500 ms prints as 1.500s.
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

void EventLog::write(std::string_view event, const Fields& fields, bool always) {
  if (quiet_ && !always) return;
  std::string line = timestamp();
  line += ' ';
  line += event;
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    appendValue(line, value);
  }
  line += '\n';
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void EventLog::roomOpened(std::string_view room, std::string_view client) {
  write("room-opened", {{"room", std::string(room)}, {"client", std::string(client)}}, false);
}

void EventLog::roomClosed(std::string_view room, std::string_view client,
                          const RoomFigures& figures) {
  write("room-closed",
        {{"room", std::string(room)},
         {"client", std::string(client)},
         {"lifetime", seconds(figures.lifetime)},
         {"bytes-to-tech", std::to_string(figures.bytesToTech)},
         {"bytes-to-customer", std::to_string(figures.bytesToCustomer)}},
        false);
}

void EventLog::techJoined(std::string_view room, std::string_view client) {
  write("tech-joined", {{"room", std::string(room)}, {"client", std::string(client)}}, false);
}

void EventLog::techReplaced(std::string_view room, std::string_view client) {
  write("tech-replaced", {{"room", std::string(room)}, {"client", std::string(client)}}, false);
}

void EventLog::techLeft(std::string_view room, std::string_view client) {
  write("tech-left", {{"room", std::string(room)}, {"client", std::string(client)}}, false);
}

void EventLog::refused(Refusal refusal, std::string_view client, std::string_view room) {
  Fields fields{{"reason", std::string(refusalName(refusal))}, {"client", std::string(client)}};
  // With no room to name, the field is left out; appendValue() would write an empty one as a pair
  // of quotes.
  if (!room.empty()) fields.emplace_back("room", std::string(room));
  write("refused", fields, false);
}

void EventLog::error(std::string_view what) {
  write("error", {{"what", std::string(what)}}, true);
}

}  // namespace qd::relay
