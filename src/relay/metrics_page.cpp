/*
 * Turns one snapshot of the relay's figures and the process's into the text that a scrape
 * receives. A local MetricsText is filled from top to bottom: each family is opened and its
 * samples follow at once, because a sample goes to the family opened last. Figures that may be
 * absent leave their family out. Nothing is kept between calls, so the counters' running totals
 * have to come in with the arguments.
 */
#include "relay/metrics_page.h"

#include "relay/metrics_text.h"

namespace qd::relay {

namespace {
using Type = MetricsText::Type;

// The loops below use one index for this array and for the totals, so entry 0 labels both
// messages[0] and bytes[0]. A change to the order of Direction has to be made here too, or the
// labels swap.
constexpr std::string_view kDirections[] = {"to_tech", "to_customer"};  // by Direction

void optionalGauge(MetricsText& out, std::string_view name, std::string_view help,
                   const std::optional<double>& value) {
  // An unknown figure drops the whole family, HELP and TYPE included: a 0 would read as a measured
  // value.
  if (!value) return;
  out.family(name, Type::gauge, help);
  out.sample(*value);
}
}  // namespace

std::string metricsPage(const RelayServer::Figures& relay, const ProcessFigures& process,
                        std::string_view version) {
  MetricsText out;
  out.family("quarnell_relay_build_info", Type::gauge, "The relay's version, as a label.");
  // The cast picks an overload: a plain int converts equally well to double and to std::uint64_t,
  // so the call would be ambiguous.
  out.sample(std::uint64_t(1), {{"version", version}});

  out.family("quarnell_relay_healthy", Type::gauge,
             "1 while the relay accepts connections and can hand out codes (/healthz is 200).");
  out.sample(std::uint64_t(relay.healthy ? 1 : 0));

  // Presence is tested first and the value after it: false still gives a sample of 0, and only a
  // missing value leaves the family out.
  if (relay.directoryUp) {
    out.family("quarnell_relay_directory_up", Type::gauge,
               "1 while the cluster's directory (Redis) can be reached.");
    out.sample(std::uint64_t(*relay.directoryUp ? 1 : 0));
  }

  out.family("quarnell_relay_connections", Type::gauge,
             "Open connections by role; unidentified ones have not sent their hello yet.");
  out.sample(std::uint64_t(relay.customers), {{"role", "customer"}});
  out.sample(std::uint64_t(relay.techs), {{"role", "tech"}});
  out.sample(std::uint64_t(relay.unidentified), {{"role", "unidentified"}});

  out.family("quarnell_relay_rooms", Type::gauge, "Rooms open now (one per waiting customer).");
  out.sample(std::uint64_t(relay.rooms.rooms));
  out.family("quarnell_relay_rooms_with_tech", Type::gauge, "Rooms that have a technician now.");
  out.sample(std::uint64_t(relay.rooms.withTech));

  out.family("quarnell_relay_rooms_opened_total", Type::counter,
             "Rooms opened (codes handed out).");
  out.sample(relay.totals.roomsOpened);
  out.family("quarnell_relay_tech_joins_total", Type::counter,
             "Technicians joined to a room (a replacement counts again).");
  out.sample(relay.totals.techJoins);

  out.family("quarnell_relay_forwarded_messages_total", Type::counter,
             "Messages forwarded, by direction.");
  for (std::size_t d = 0; d < 2; ++d) {
    out.sample(relay.totals.messages[d], {{"direction", kDirections[d]}});
  }
  out.family("quarnell_relay_forwarded_bytes_total", Type::counter,
             "Payload bytes of the messages forwarded, by direction.");
  for (std::size_t d = 0; d < 2; ++d) {
    out.sample(relay.totals.bytes[d], {{"direction", kDirections[d]}});
  }

  out.family("quarnell_relay_refusals_total", Type::counter,
             "Connections turned away or ended by the relay, by reason.");
  // Kinds that have not occurred are written as 0 too, so their series exist before the first
  // refusal. The cast needs Refusal's values to run from 0 to kRefusalKinds - 1 without gaps.
  for (std::size_t r = 0; r < kRefusalKinds; ++r) {
    out.sample(relay.totals.refusals[r], {{"reason", refusalName(Refusal(r))}});
  }
  out.family("quarnell_relay_wrong_codes_total", Type::counter,
             "Technician hellos whose code no room had.");
  // Repeats a count already given above under its reason: 5 wrong codes show as 5 in both
  // families, so adding the two families together counts them twice. The throttled hellos below
  // work the same way.
  out.sample(relay.totals.refusals[std::size_t(Refusal::codeNotFound)]);
  out.family("quarnell_relay_throttled_hellos_total", Type::counter,
             "Technician hellos refused for too many wrong codes from their address.");
  out.sample(relay.totals.refusals[std::size_t(Refusal::throttled)]);

  out.family("process_cpu_seconds_total", Type::counter, "User and system CPU time, in seconds.");
  out.sample(process.cpuSeconds);
  optionalGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                process.residentBytes);
  optionalGauge(out, "process_open_fds", "Open file descriptors.", process.openDescriptors);
  optionalGauge(out, "process_max_fds", "The most file descriptors the process may open.",
                process.maxDescriptors);
  optionalGauge(out, "process_start_time_seconds",
                "Start time of the process since the Unix epoch, in seconds.",
                process.startTimeSeconds);
  return out.text();
}

}  // namespace qd::relay
