// The body of quarnell-relay's GET /metrics: the relay's figures and the process's, in the
// Prometheus text format. Every family is named quarnell_relay_* but the process_* ones, which
// use the names Prometheus's client libraries give them.
#pragma once

#include "relay/process_figures.h"
#include "relay/relay.h"

#include <string>
#include <string_view>

namespace qd::relay {

std::string metricsPage(const RelayServer::Figures& relay, const ProcessFigures& process,
                        std::string_view version);

}  // namespace qd::relay
