#include "korvel/server/admin/installation_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/server/core_state/operations.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/installation/plan.hpp"
#include "korvel/server/installation/run.hpp"

namespace korvel::server::admin {
namespace {

using base::json::JsonValue;

constexpr std::size_t plan_token_limit = 64;

boost::asio::awaitable<base::Result<installation::InstallationPlan>> plan(
    const state::AppState& state, const component_storage::OfferReference& body) {
  if (body.plan_token && body.plan_token->size() > plan_token_limit)
    co_return base::fail("INVALID_REQUEST", 422);
  const installation::PlanParts parts{state->catalog_source, state->records, *state->storage};
  co_return co_await installation::plan_installation(parts, body);
}

// Owns the state for as long as the installation runs.
boost::asio::awaitable<void> run_task(state::AppState state, std::vector<catalog::Offer> offers,
                                      std::string operation) {
  const installation::RunParts parts{state->installation_lock,
                                     state->records,
                                     *state->storage,
                                     state->catalog_source.service(),
                                     *state->outbound_client,
                                     state->shutdown.token(),
                                     state->clock};
  co_await installation::installation_task(parts, std::move(offers), std::move(operation));
}

}  // namespace

boost::asio::awaitable<base::Result<JsonValue>> previewInstallation(
    const AdminCall& call, component_storage::OfferReference body) {
  auto planned = co_await plan(call.parts, body);
  if (!planned) co_return std::unexpected(planned.error());
  co_return std::move(planned->preview);
}

boost::asio::awaitable<base::Result<base::http::Response>> install(
    const AdminCall& call, component_storage::OfferReference body) {
  const state::AppState& state = call.parts;
  auto planned = co_await plan(state, body);
  if (!planned) co_return std::unexpected(planned.error());
  if (planned->reason)
    co_return base::fail(*planned->reason,
                         *planned->reason == "INSTALLATION_SPACE_REQUIRED" ? 507 : 503);
  if (body.plan_token && *body.plan_token != planned->plan_token)
    co_return base::fail("INSTALLATION_PLAN_CHANGED", 409);

  std::uint64_t total = 0;
  for (const catalog::Offer& offer : planned->offers)
    total += offer.download_bytes;
  KORVEL_CO_TRY_AWAIT(std::string operation,
                      co_await base::run_blocking(base::blocking_pool(), [&] {
                        return core_state::start_operation(
                            state->records, core_state::OperationKind::install, body.offer, total);
                      }));
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, run_task(state, std::move(planned->offers), operation),
                        boost::asio::detached);
  JsonValue answer = JsonValue::object();
  answer["id"] = std::move(operation);
  co_return http::json_response(boost::beast::http::status::accepted, answer);
}

}  // namespace korvel::server::admin
