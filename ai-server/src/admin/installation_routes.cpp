/*
 * Previews and starts installations. Both requests make a fresh plan from the catalog, the records
 * and the storage; the preview returns its description, while the install checks it and launches a
 * background operation with the planned offers. A plan token sent with the install ties it to the
 * plan the caller has seen.
 */
#include "korvel/server/admin/installation_routes.hpp"

#include "korvel/server/installation/plan.hpp"
#include "korvel/server/installation/run.hpp"
#include "korvel/server/operations/launcher.hpp"

namespace korvel::server::admin {
namespace {

using base::json::JsonValue;

constexpr std::size_t plan_token_limit = 64;

boost::asio::awaitable<base::Result<installation::InstallationPlan>> plan(
    const state::AppState& state, const component_storage::OfferReference& body) {
  // Checked before any planning work: 64 bytes pass, 65 are refused. Whether the token matches is
  // left to install.
  if (body.plan_token && body.plan_token->size() > plan_token_limit)
    co_return base::fail("INVALID_REQUEST", 422);
  const installation::PlanParts parts{state->catalog_source, state->records, *state->storage};
  co_return co_await installation::plan_installation(parts, body);
}

// Owns the state for as long as the installation runs.
boost::asio::awaitable<operations::Outcome> run_task(state::AppState state,
                                                     std::vector<catalog::Offer> offers,
                                                     core_state::OperationSink& operation) {
  const installation::RunParts parts{
      state->records,          *state->storage,         state->catalog_source.service(),
      *state->outbound_client, state->shutdown.token(), state->clock};
  co_return co_await installation::installation_task(parts, std::move(offers), operation);
}

}  // namespace

boost::asio::awaitable<base::Result<JsonValue>> previewInstallation(
    const AdminCall& call, component_storage::OfferReference body) {
  KORVEL_CO_TRY_AWAIT(auto planned, co_await plan(call.parts, body));
  // The preview is returned even when the plan carries a reason against installing; only install
  // turns that reason into an error.
  co_return std::move(planned.preview);
}

boost::asio::awaitable<base::Result<base::http::Response>> install(
    const AdminCall& call, component_storage::OfferReference body) {
  const state::AppState& state = call.parts;
  KORVEL_CO_TRY_AWAIT(auto planned, co_await plan(state, body));
  // Comes before the token check, so a plan that lacks space gives 507 even when the token is out
  // of date as well.
  if (planned.reason)
    co_return base::fail(*planned.reason,
                         *planned.reason == "INSTALLATION_SPACE_REQUIRED" ? 507 : 503);
  // Without a token, whatever the fresh plan holds is installed.
  if (body.plan_token && *body.plan_token != planned.plan_token)
    co_return base::fail("INSTALLATION_PLAN_CHANGED", 409);

  // Summed before the offers are moved into the task below; downloads of 300 and 200 bytes give a
  // total of 500.
  std::uint64_t total = 0;
  for (const catalog::Offer& offer : planned.offers)
    total += offer.download_bytes;
  operations::OperationTask task =
      [state, offers = std::move(planned.offers)](core_state::OperationSink& operation) {
        // The lambda is no coroutine itself: run_task takes the state and the offers by value, so
        // its frame keeps its own copies and does not rely on the captures.
        return run_task(state, offers, operation);
      };
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  operations::OperationStart start{core_state::OperationKind::install, body.offer, total};
  co_return co_await operations::launch_accepted(state->records, std::move(start), std::move(task));
}

}  // namespace korvel::server::admin
