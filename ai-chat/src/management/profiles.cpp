// The model pages: profile, backends, calibration start and probes.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "actions.hpp"
#include "korvel/base/json.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/chat/management/reply_checks.hpp"
#include "korvel/chat/management/test_generation.hpp"
#include "korvel/chat/management/tracked_operations.hpp"
#include "korvel/chat/transport/live_connection.hpp"

namespace korvel::chat::management {

namespace asio = boost::asio;
namespace json = base::json;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kMaxProfileBytes = 65536;
constexpr std::size_t kMaxProbeTextBytes = 65536;
constexpr std::size_t kMaxRunningProbes = 4;

// `model` goes in unescaped, so it must already have passed read_component_id. `rest` brings its
// own leading slash.
std::string models_path(const std::string& model, std::string_view rest) {
  return "/api/v1/models/" + model + std::string(rest);
}

// The compact size of a profile object, or `too_large` over the limit.
Result<void> check_profile_size(const JsonValue& profile, std::string_view too_large) {
  // The limit applies to the compact text, so white space in the original request does not count.
  // Exactly 65536 bytes still pass.
  std::string text;
  try {
    text = json::write_json_compact(profile);
  } catch (const std::exception&) {
    return std::unexpected(invalid_data_error());
  }
  if (text.size() > kMaxProfileBytes) return std::unexpected(error_from_code(too_large));
  return {};
}

}  // namespace

Reply profile(Action action) {
  const std::string model = KORVEL_CO_TRY(read_component_id(action.args, "model"));
  // Read before `action` is moved into the call below.
  const bool admin = action.admin;
  co_return co_await checked_request(std::move(action), "profile", bhttp::verb::get,
                                     models_path(model, "/profile"), admin, std::nullopt);
}

Reply save_profile(Action action) {
  // Held until the server answers, so two saves from this program go out one after the other.
  auto held = co_await action.backend->journal_lock.lock();
  const std::string model = KORVEL_CO_TRY(read_component_id(action.args, "model"));
  const JsonValue* given = json::find_member(action.args, "profile");
  // A missing profile and one that is no object give the same error, and nothing is sent.
  if (!given || !given->is_object()) co_return std::unexpected(error_from_code("INVALID_PROFILE"));
  KORVEL_CO_TRY(check_profile_size(*given, "INVALID_PROFILE"));
  // The server's reply goes back as it came, without the shape check that reading a profile
  // applies.
  co_return co_await transport::send_bounded_request(
      action.connection, bhttp::verb::put, models_path(model, "/profile"), action.admin, *given);
}

Reply backends(Action action) {
  const std::string model = KORVEL_CO_TRY(read_component_id(action.args, "model"));
  std::string path = models_path(model, "/backends");
  // An engine that is not a string is left out of the query; a string must be a valid component
  // id. Such an id has only letters, digits, ".", "_" and "-", so it needs no URL escaping.
  if (const JsonValue* engine = json::find_member(action.args, "engine");
      engine && engine->is_string())
    path += "?engine=" + KORVEL_CO_TRY(read_component_id(action.args, "engine"));
  const bool admin = action.admin;
  co_return co_await checked_request(std::move(action), "backends", bhttp::verb::get,
                                     std::move(path), admin, std::nullopt);
}

Reply calibrate(Action action) {
  const std::string model = KORVEL_CO_TRY(read_component_id(action.args, "model"));
  const std::string backend = KORVEL_CO_TRY(read_text_argument(action.args, "backend"));
  const JsonValue* given = json::find_member(action.args, "profile");
  // The backend names are compared exactly, so "CUDA" is refused. The profile must be an object
  // before its size is measured.
  if ((backend != "cuda" && backend != "vulkan") || !given || !given->is_object())
    co_return std::unexpected(error_from_code("INVALID_CALIBRATION"));
  KORVEL_CO_TRY(check_profile_size(*given, "INVALID_CALIBRATION"));
  JsonValue body = json::object_from_entries({{"backend", backend}, {"profile", *given}});
  // A named variable like the one in install, so that no temporary is built inside the co_await.
  OperationStart start{"calibration", model, models_path(model, "/calibration"), std::move(body),
                       action.admin};
  co_return co_await track_operation(action.backend, action.connection, std::move(start));
}

// Runs one test generation that stop_probe can end from outside. The probe lists itself under its
// request id, then races the generation against its stop signal.
Reply probe(Action action) {
  using namespace asio::experimental::awaitable_operators;
  const std::string model = KORVEL_CO_TRY(read_component_id(action.args, "model"));
  std::string text = KORVEL_CO_TRY(read_text_argument(action.args, "text"));
  const std::string request_id = KORVEL_CO_TRY(read_text_argument(action.args, "request_id"));
  // Trimming is used for the test alone: " hi " goes out with its spaces, while text of nothing
  // but white space is refused.
  if (!base::is_uuid_text(request_id) || base::trim_unicode_white_space(text).empty() ||
      text.size() > kMaxProbeTextBytes)
    co_return std::unexpected(error_from_code("INVALID_TEST_REQUEST"));

  base::CancellationSource stop;
  {
    // The closing flag, the limit and the insertion share one lock, so two probes cannot both take
    // the last free place.
    auto probes = action.backend->running_probes.lock();
    if (action.backend->closing.load()) co_return std::unexpected(error_from_code("APP_CLOSING"));
    // With four probes running a fifth is refused. An id already listed is refused too, since
    // stop_probe finds a probe by its id alone.
    if (probes->size() >= kMaxRunningProbes || probes->contains(request_id))
      co_return std::unexpected(error_from_code("ACTIVE_CHAT_LIMIT"));
    probes->emplace(request_id, stop);
  }
  // Off the list on every path, also when the task itself is cancelled.
  struct Registered {
    // Both references stay valid, because `action` and `request_id` were created before this guard
    // and are destroyed after it.
    application::Backend& backend;
    const std::string& id;
    ~Registered() { backend.running_probes.lock()->erase(id); }
  } registered{*action.backend, request_id};

  // Whichever ends first: the stop abandons the generation and its request in flight.
  auto generation = generate_response(action.connection, model, std::move(text));
  // The list holds a copy of `stop`, and a cancel through that copy has to reach this token for
  // stop_probe to work.
  const base::CancellationToken token = stop.token();
  auto stopped = token.wait();
  // The index tells who won: 0 is the generation, also when it returned an error, and 1 is the
  // stop.
  auto outcome = co_await (std::move(generation) || std::move(stopped));
  // The second test covers a stop that arrives just as the generation finishes; it still counts as
  // cancelled.
  if (outcome.index() == 1 || stop.is_cancelled())
    co_return std::unexpected(error_from_code("REQUEST_CANCELLED"));
  co_return std::get<0>(std::move(outcome));
}

// An unknown id is no error and gives null as well, since the probe may have ended before the stop
// arrived.
Result<JsonValue> stop_probe(const Action& action) {
  const std::string request_id = KORVEL_TRY(read_text_argument(action.args, "request_id"));
  // A copy, so it can still be cancelled after the lock is released, even if the probe has left
  // the list by then.
  std::optional<base::CancellationSource> running;
  {
    auto probes = action.backend->running_probes.lock();
    if (const auto found = probes->find(request_id); found != probes->end())
      running = found->second;
  }
  // Outside the lock: the probe it wakes takes that lock to leave the list.
  if (running) running->cancel();
  return JsonValue(nullptr);
}

}  // namespace korvel::chat::management
