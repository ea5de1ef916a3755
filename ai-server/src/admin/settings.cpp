#include "korvel/server/admin/settings.hpp"

#include <utility>

#include "korvel/core/validation.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/http/front.hpp"
#include "korvel/server/http/json_body.hpp"
#include "korvel/server/network/configuration_lock.hpp"
#include "korvel/server/network/exposure.hpp"
#include "korvel/server/storage/store.hpp"
#include "korvel/server/tls/state_file.hpp"
#include "korvel/server/tls/validation.hpp"

// GCC 12 reports asio's coroutine frame delete as mismatched with its new in some
// coroutines (a false alarm of its inliner; both come from asio's frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvel::server::admin {
namespace {

namespace beast_http = boost::beast::http;
using base::http::Response;
using base::json::JsonValue;

// The checks against the stored HTTPS configuration; none without one, or while HTTPS is off
// and the configuration is not a local reverse proxy.
base::Result<void> check_against_tls(const state::AppState& state, const core::Settings& wanted) {
  const tls::TlsState stored = KORVEL_TRY(tls::load_tls_state(state));
  if (!stored.config) return {};
  if (!stored.enabled && stored.config->mode != "reverse_proxy") return {};
  KORVEL_TRY(tls::validate_tls_config(*stored.config, wanted.port));
  return network::validate_exposure_settings(wanted, stored.config);
}

// Steps that run under the main lock: the revision, the default model, the file, the swap.
base::Result<core::Settings> store_under_main_lock(const state::AppState& state,
                                                   core::Settings wanted) {
  auto records = state->records.lock();
  if (wanted.revision != records->settings.revision) {
    return std::unexpected(http::api_error_409("REVISION_CONFLICT"));
  }
  if (default_model_missing(wanted.default_model, *records)) {
    return std::unexpected(http::api_error_400("MODEL_NOT_INSTALLED"));
  }
  wanted.revision = records->settings.revision + 1;
  // The file first: a failed write leaves the file and the memory as they were.
  KORVEL_TRY(storage::store_write_settings(state.data_directory(), storage::settings_file, wanted));
  records->settings = wanted;
  return wanted;
}

}  // namespace

bool default_model_missing(const std::optional<std::string>& model,
                           const state::StateRecords& records) {
  if (!model) return false;
  for (const auto& offer : records.installed) {
    if (offer.kind == "model" && offer.id == *model) return false;
  }
  return true;
}

boost::asio::awaitable<Response> settings(state::AppState state, base::http::Request& request) {
  auto caller = http::auth_extractor(request);
  if (!caller) co_return http::api_error_response(caller.error());
  if (auto allowed = http::authorize_scope(*caller, state, "admin"); !allowed) {
    co_return http::api_error_response(allowed.error());
  }
  core::Settings copy;
  {
    auto records = state->records.lock();
    copy = records->settings;
  }
  co_return http::json_response(beast_http::status::ok, core::settings_to_value(copy));
}

boost::asio::awaitable<Response> saveSettings(state::AppState state, base::http::Request& request) {
  auto caller = http::auth_extractor(request);
  if (!caller) co_return http::api_error_response(caller.error());
  // The body is read before the caller's rights are checked.
  auto body = co_await http::read_json_body<core::Settings>(request);
  if (!body) co_return http::api_error_response(body.error());
  if (auto allowed = http::authorize_scope(*caller, state, "admin"); !allowed) {
    co_return http::api_error_response(allowed.error());
  }
  if (auto valid = core::validate_settings(*body); !valid) {
    co_return http::api_error_response(core::api_error_from_validation(valid.error()));
  }

  // Held until the answer is built; released on every way out.
  auto lock =
      co_await network::wait_network_configuration_lock(state->clock, state.data_directory());
  if (!lock) co_return http::api_error_response(lock.error());

  if (auto fits = check_against_tls(state, *body); !fits) {
    co_return http::api_error_response(fits.error());
  }
  auto saved = store_under_main_lock(state, std::move(*body));
  if (!saved) co_return http::api_error_response(saved.error());

  // Outside the main lock: the log reads the diagnostics switch under it.
  storage::write_diagnostic_log(state->diagnostics, "settings_saved");
  state->job_signal.notify();

  JsonValue answer = JsonValue::object();
  answer["settings"] = core::settings_to_value(*saved);
  answer["listener_change"] = "applied_after_response";
  Response response = http::json_response(beast_http::status::ok, answer);
  lock->reset();
  co_return response;
}

}  // namespace korvel::server::admin
