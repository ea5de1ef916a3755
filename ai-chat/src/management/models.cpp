// Installation preview, installation start and model removal.
#include "actions.hpp"
#include "korvel/base/json.hpp"
#include "korvel/chat/management/reply_checks.hpp"
#include "korvel/chat/management/tracked_operations.hpp"
#include "korvel/chat/transport/live_connection.hpp"

namespace korvel::chat::management {

namespace json = base::json;
namespace bhttp = boost::beast::http;

namespace {

// The limit is inclusive: a token of 8192 bytes passes and one of 8193 is refused.
constexpr std::size_t kMaxPlanTokenBytes = 8192;

// "engine" counts only when it is a string, and then it must be a component id.
Result<std::optional<std::string>> optional_engine(const JsonValue& args) {
  // An engine of another type, such as a number, is treated as absent, and the callers then leave
  // "engine" out of the body. A string that is no component id is an error.
  const JsonValue* engine = json::find_member(args, "engine");
  if (!engine || !engine->is_string()) return std::nullopt;
  return KORVEL_TRY(read_component_id(args, "engine"));
}

}  // namespace

// Asks the server directly and returns its reply without a shape check, whereas install hands its
// request to track_operation.
Reply preview(Action action) {
  const std::string offer = KORVEL_CO_TRY(read_component_id(action.args, "offer"));
  const auto engine = KORVEL_CO_TRY(optional_engine(action.args));
  JsonValue body = json::object_from_entries({{"offer", offer}});
  if (engine) body["engine"] = *engine;
  co_return co_await transport::send_bounded_request(action.connection, bhttp::verb::post,
                                                     "/api/v1/installations/preview", action.admin,
                                                     std::move(body));
}

Reply install(Action action) {
  const std::string offer = KORVEL_CO_TRY(read_component_id(action.args, "offer"));
  const std::string plan = KORVEL_CO_TRY(read_text_argument(action.args, "plan_token"));
  // read_text_argument lets an empty string through, so emptiness is tested here together with the
  // size.
  if (plan.empty() || plan.size() > kMaxPlanTokenBytes)
    co_return std::unexpected(error_from_code("INVALID_INSTALLATION_PLAN"));
  const auto engine = KORVEL_CO_TRY(optional_engine(action.args));
  JsonValue body = json::object_from_entries({{"offer", offer}, {"plan_token", plan}});
  if (engine) body["engine"] = *engine;
  // Named, not a temporary of the co_await: GCC 12 destroys such a temporary twice.
  OperationStart start{"install", offer, "/api/v1/installations", std::move(body), action.admin};
  co_return co_await track_operation(action.backend, action.connection, std::move(start));
}

Reply remove_model(Action action) {
  // Held until the server has answered, so a removal cannot overlap a profile save, a settings
  // change or a journal action, which take the same lock.
  auto held = co_await action.backend->journal_lock.lock();
  const std::string model = KORVEL_CO_TRY(read_component_id(action.args, "model"));
  // A component id has no slash and is neither "." nor "..", so the model stays one segment of the
  // path.
  co_return co_await transport::send_bounded_request(action.connection, bhttp::verb::delete_,
                                                     "/api/v1/installed/" + model, action.admin,
                                                     JsonValue::object());
}

}  // namespace korvel::chat::management
