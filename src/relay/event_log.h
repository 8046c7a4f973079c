// quarnell-relay's log: one line per event on a stream (standard error, which systemd's journal
// collects), each line whole, whatever thread writes it:
//
//   2026-12-31T09:15:02.481Z room-opened room=5f1c9a0e client=203.0.113.7:51234
//   2026-12-31T09:15:09.003Z refused reason=code-not-found client=198.51.100.4:40022
//
// An event's name comes first, then key=value fields; a value with a space or a quote is
// quoted. Rooms are named by their tag, never by their code.
#pragma once

#include "relay/relay_events.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qd::relay {

class EventLog final : public RelayEvents {
 public:
  // Writes to `out`. When `quiet`, only errors (and the start and stop lines) are written.
  EventLog(std::FILE* out, bool quiet) : out_(out), quiet_(quiet) {}

  using Fields = std::vector<std::pair<std::string_view, std::string>>;
  void started(const Fields& fields) { write("start", fields, true); }
  void stopped(const Fields& fields) { write("stop", fields, true); }
  // A node of a cluster has reached its Redis, or lost it.
  void directoryUp(std::string_view redis) {
    write("directory-up", {{"redis", std::string(redis)}}, true);
  }
  void directoryDown(std::string_view redis, std::string_view what) {
    write("directory-down", {{"redis", std::string(redis)}, {"what", std::string(what)}}, true);
  }

  void roomOpened(std::string_view room, std::string_view client) override;
  void roomClosed(std::string_view room, std::string_view client,
                  const RoomFigures& figures) override;
  void techJoined(std::string_view room, std::string_view client) override;
  void techReplaced(std::string_view room, std::string_view client) override;
  void techLeft(std::string_view room, std::string_view client) override;
  void refused(Refusal refusal, std::string_view client, std::string_view room) override;
  void error(std::string_view what) override;

 private:
  void write(std::string_view event, const Fields& fields, bool always);

  std::FILE* const out_;
  const bool quiet_;
  std::mutex mu_;  // one line at a time
};

}  // namespace qd::relay
