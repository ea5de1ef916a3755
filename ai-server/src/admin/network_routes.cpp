/*
 * Passes two admin requests, a network check and a firewall plan, on to the network code. Each
 * handler gathers what the work needs from the shared state and moves it, with the request body,
 * into one awaited call whose result is the answer. Both take their gate from the same function.
 */
#include "korvel/server/admin/network_routes.hpp"

#include <utility>

#include "korvel/server/network/check_gate.hpp"
#include "korvel/server/network/diagnostics.hpp"
#include "korvel/server/network/firewall_plans.hpp"
#include "korvel/server/tls/acme/directory.hpp"

namespace korvel::server::admin {

namespace asio = boost::asio;
using base::json::JsonValue;

asio::awaitable<base::Result<JsonValue>> networkDiagnostics(const AdminCall& call,
                                                            network::DiagnosticRequest body) {
  const state::AppState& state = call.parts;
  // The empty braces leave the tools and limits at their default values.
  network::DiagnosticsParts parts{
      .records = state->records,
      .tls_state = state->tls_state,
      .https_serving = state->https.up,
      .clock = state->clock,
      .gate = network::network_check_gate(),
      .tools = {},
      .acme_directory = std::string(tls::acme::built_in_directory_url()),
      .limits = {},
  };
  // Parts and body are moved from here and must not be used afterwards.
  co_return co_await network::run_network_check(std::move(parts), std::move(body));
}

asio::awaitable<base::Result<JsonValue>> firewallPlan(const AdminCall& call,
                                                      network::PlanRequest body) {
  const state::AppState& state = call.parts;
  // Unlike the check above, a plan also needs the data directory.
  network::PlanParts parts{
      .records = state->records,
      .tls_state = state->tls_state,
      .clock = state->clock,
      .gate = network::network_check_gate(),
      .tools = {},
      .data_directory = state.data_directory(),
  };
  co_return co_await network::issue_firewall_plan(std::move(parts), std::move(body));
}

}  // namespace korvel::server::admin
