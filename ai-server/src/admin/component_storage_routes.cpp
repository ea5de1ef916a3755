#include "korvel/server/admin/component_storage_routes.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/server/admin/storage_change.hpp"
#include "korvel/server/component_storage/display_path.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/records_file.hpp"
#include "korvel/server/core_state/operations.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::admin {
namespace {

using base::json::JsonValue;

base::http::Response accepted(std::string operation) {
  JsonValue answer = JsonValue::object();
  answer["id"] = std::move(operation);
  return http::json_response(boost::beast::http::status::accepted, answer);
}

// The checks that let a change or a recovery start and the hold it sets, in one hold of the
// main lock, under the record change order that the catalog refresh keeps while it writes
// installed manifests. Blocks.
base::Result<void> take_storage_hold(const state::AppState& state, bool change,
                                     std::optional<bool> move_existing) {
  std::lock_guard order(state->records.change_order());
  auto held = state->jobs.lock_for_change();
  auto& records = held.records();
  if (change && !records.installed.empty() && !move_existing)
    return base::fail("COMPONENT_STORAGE_CHOICE_REQUIRED", 400);
  if (records.storage_busy || records.maintenance || state->update_pending.load())
    return base::fail("COMPONENT_STORAGE_BUSY", 503);
  if (std::ranges::any_of(
          held.jobs(), [](const jobs::Job& job) { return jobs::is_active(job.metadata.status); }))
    return base::fail("COMPONENT_STORAGE_BUSY", 503);
  if (change && std::ranges::any_of(records.operations, [](const auto& entry) {
        return !core_state::is_finished(entry.second);
      }))
    return base::fail("COMPONENT_STORAGE_BUSY", 503);
  records.storage_busy = true;
  return {};
}

void drop_storage_hold(const state::AppState& state) {
  std::lock_guard order(state->records.change_order());
  state->records.lock()->storage_busy = false;
}

// The operation of the task about to start; the hold is dropped when it cannot be made.
boost::asio::awaitable<base::Result<std::string>> start_storage_operation(
    const state::AppState& state, std::string_view target, std::uint64_t total) {
  co_return co_await base::run_blocking(base::blocking_pool(), [&]() -> base::Result<std::string> {
    auto started = core_state::start_operation(state->records, core_state::OperationKind::storage,
                                               target, total);
    if (!started) drop_storage_hold(state);
    return started;
  });
}

}  // namespace

base::Result<JsonValue> componentStorage(const AdminCall& call) {
  const state::AppState& state = call.parts;
  const component_storage::Layout layout = KORVEL_TRY(state->storage->layout());
  JsonValue locations = JsonValue::array();
  bool migrating = false;
  {
    const auto records = state->records.read();
    for (const catalog::Offer& offer : records->installed) {
      JsonValue location = JsonValue::object();
      location["id"] = offer.id;
      location["name"] = offer.name;
      location["kind"] = offer.kind == catalog::OfferKind::model ? "model" : "engine";
      location["directory"] =
          component_storage::display_path(component_storage::component_folder_path(layout, offer));
      locations.push_back(std::move(location));
    }
    migrating = records->storage_busy;
  }
  const std::filesystem::path data =
      KORVEL_TRY_MAP(platform::canonical_path(state.data_directory()), storage::storage_error);
  JsonValue answer = JsonValue::object();
  answer["revision"] = layout.revision;
  answer["root"] = component_storage::display_path(layout.root);
  answer["default_root"] = component_storage::display_path(data);
  answer["data_root"] = component_storage::display_path(data);
  answer["locations"] = std::move(locations);
  answer["migrating"] = migrating;
  answer["recovery_pending"] =
      platform::file_metadata(state.data_directory() / component_storage::migration_journal_file,
                              /*follow=*/true)
          .has_value();
  return answer;
}

boost::asio::awaitable<base::Result<JsonValue>> previewComponentStorage(
    const AdminCall& call, component_storage::Preview body) {
  const state::AppState& state = call.parts;
  co_return co_await base::run_blocking(
      base::blocking_pool(), [&] { return preview_component_storage(state, body.root); });
}

boost::asio::awaitable<base::Result<base::http::Response>> changeComponentStorage(
    const AdminCall& call, component_storage::Change body) {
  const state::AppState& state = call.parts;
  KORVEL_CO_CHECK(check_root_text(body.root));
  KORVEL_CO_TRY_AWAIT(const JsonValue plan, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return preview_component_storage(state, body.root);
                      }));
  const JsonValue* token = base::json::find_member(plan, "plan_token");
  const JsonValue* revision = base::json::find_member(plan, "revision");
  if (token == nullptr || !token->is_string() || token->get<std::string>() != body.plan_token ||
      revision == nullptr || base::json::non_negative_integer(*revision) != body.revision)
    co_return base::fail("COMPONENT_STORAGE_CHANGED", 409);
  KORVEL_CO_CHECK(co_await base::run_blocking(base::blocking_pool(), [&] {
    return take_storage_hold(state, /*change=*/true, body.move_existing);
  }));
  const bool move_existing = body.move_existing.value_or(false);
  std::uint64_t total = 0;
  if (move_existing)
    if (const JsonValue* bytes = base::json::find_member(plan, "bytes"))
      total = base::json::non_negative_integer(*bytes).value_or(0);
  KORVEL_CO_TRY_AWAIT(std::string operation,
                      co_await start_storage_operation(state, "components", total));
  StorageChangeRequest request{body.root, body.revision, body.plan_token, operation, move_existing};
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, storage_change_task(state, std::move(request)),
                        boost::asio::detached);
  co_return accepted(std::move(operation));
}

boost::asio::awaitable<base::Result<base::http::Response>> recoverComponentStorage(
    const AdminCall& call) {
  const state::AppState& state = call.parts;
  KORVEL_CO_CHECK(co_await base::run_blocking(base::blocking_pool(), [&] {
    return take_storage_hold(state, /*change=*/false, std::nullopt);
  }));
  KORVEL_CO_TRY_AWAIT(std::string operation,
                      co_await start_storage_operation(state, "recovery", 0));
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, storage_recovery_task(state, operation), boost::asio::detached);
  co_return accepted(std::move(operation));
}

}  // namespace korvel::server::admin
