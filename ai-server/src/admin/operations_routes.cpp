#include "korvel/server/admin/operations_routes.hpp"

#include "korvel/base/blocking.hpp"
#include "korvel/base/text_case.hpp"
#include "korvel/server/core_state/operations_file.hpp"
#include "korvel/server/updates/pending_file.hpp"
#include "korvel/server/updates/updater_client.hpp"

namespace korvel::server::admin {
namespace {

using base::json::JsonValue;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The scope that cancelling an operation of `kind` needs.
std::string_view cancel_scope(const base::json::OpenEnum<core_state::OperationKind>& kind) {
  if (kind == core_state::OperationKind::install) return "download";
  if (kind == core_state::OperationKind::storage || kind == core_state::OperationKind::calibration)
    return "configure";
  return "admin";
}

// Sets the flag and saves the registry, under the main lock. Blocks on the disk.
base::Result<JsonValue> flag_cancelled(const state::AppState& state, const std::string& id) {
  auto records = state->records.lock();
  const auto found = records->operations.find(id);
  if (found == records->operations.end()) return base::fail("UNKNOWN_OPERATION", 400);
  found->second.cancelled = true;
  KORVEL_TRY(core_state::write_operations(state.data_directory(), records->operations));
  JsonValue answer = JsonValue::object();
  answer["accepted"] = true;
  return answer;
}

boost::asio::awaitable<base::Result<JsonValue>> cancel_update(const state::AppState& state,
                                                              const std::string& id) {
  if (!is_uuid_text(id)) co_return base::fail("UNKNOWN_OPERATION", 400);
  KORVEL_CO_TRY_AWAIT(const auto pending, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return updates::read_pending_update(state.data_directory());
                      }));
  std::optional<std::string> transaction;
  if (pending && (pending->operation == id || pending->transaction == id)) {
    transaction = pending->transaction;
  } else {
    // Named, not made in the co_await operand (korvel/base/error.hpp).
    const std::string directory = state.data_directory().string();
    auto probed = co_await updates::updater_probe(directory);
    if (!probed) co_return std::unexpected(updates::update_error(std::move(probed).error()));
    if (*probed != id) co_return base::fail("UNKNOWN_OPERATION", 400);
    transaction = std::move(*probed);
  }
  auto cancelled = co_await updates::updater_cancel(*transaction);
  if (!cancelled) co_return std::unexpected(updates::update_error(std::move(cancelled).error()));
  JsonValue answer = JsonValue::object();
  answer["accepted"] = true;
  co_return answer;
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() == 45 && base::ascii_lower(text.substr(0, 9)) == "urn:uuid:") {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() == 32) return std::ranges::all_of(text, is_hex);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

base::Result<JsonValue> operations(const AdminCall& call) {
  KORVEL_TRY(http::authorize_scope(call.caller, *call.parts->records.snapshot(), "read"));
  JsonValue list = JsonValue::array();
  {
    auto records = call.parts->records.lock();
    for (const auto& [id, operation] : records->operations)
      list.push_back(base::json::to_json_value(operation));
  }
  JsonValue answer = JsonValue::object();
  answer["data"] = std::move(list);
  return answer;
}

boost::asio::awaitable<base::Result<JsonValue>> cancelOperation(const AdminCall& call) {
  const state::AppState& state = call.parts;
  const std::string& id = call.param("id");
  // A caller who could cancel no kind at all learns nothing of which ids exist.
  if (auto any = http::authorize_scope(call.caller, *state->records.snapshot(), "download");
      !any && !http::authorize_scope(call.caller, *state->records.snapshot(), "configure"))
    co_return std::unexpected(std::move(any).error());

  std::optional<base::json::OpenEnum<core_state::OperationKind>> kind;
  {
    auto records = state->records.lock();
    if (const auto found = records->operations.find(id); found != records->operations.end())
      kind = found->second.kind;
  }
  if (!kind) co_return base::fail("UNKNOWN_OPERATION", 400);
  KORVEL_CO_TRY(
      http::authorize_scope(call.caller, *state->records.snapshot(), cancel_scope(*kind)));
  if (*kind == core_state::OperationKind::update) co_return co_await cancel_update(state, id);
  co_return co_await base::run_blocking(base::blocking_pool(),
                                        [&] { return flag_cancelled(state, id); });
}

}  // namespace korvel::server::admin
