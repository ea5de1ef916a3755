#include "korvel/server/admin/settings.hpp"

#include <utility>

#include "korvel/core/validation.hpp"
#include "korvel/server/core_state/settings_change.hpp"
#include "korvel/server/network/configuration_lock.hpp"
#include "korvel/server/network/exposure.hpp"
#include "korvel/server/network/listen_addresses.hpp"
#include "korvel/server/tls/https_redirect.hpp"
#include "korvel/server/tls/validation.hpp"

namespace korvel::server::admin {
namespace {

using base::json::JsonValue;

// The checks against the stored HTTPS configuration; none without one in force.
base::Result<void> check_against_tls(const state::AppState& state, const core::Settings& wanted) {
  const auto stored = KORVEL_TRY(state->tls_state.current());
  const tls::TlsConfig* config = tls::configuration_in_force(*stored);
  if (config == nullptr) return {};
  KORVEL_TRY(tls::validate_tls_config(*config, wanted.port));
  return network::validate_exposure_settings(wanted, *config);
}

// Whether `model` names no installed offer of kind "model" (false when no model is named).
bool default_model_missing(const std::optional<std::string>& model,
                           const std::vector<catalog::Offer>& installed) {
  if (!model) return false;
  for (const auto& offer : installed) {
    if (offer.kind == catalog::OfferKind::model && offer.id == *model) return false;
  }
  return true;
}

}  // namespace

base::Result<JsonValue> settings(const AdminCall& call) {
  core::Settings copy;
  {
    auto records = call.parts->records.lock();
    copy = records->settings;
  }
  return core::settings_to_value(copy);
}

boost::asio::awaitable<base::Result<JsonValue>> saveSettings(const AdminCall& call,
                                                             core::Settings body) {
  const state::AppState& state = call.parts;
  KORVEL_CO_TRY(core::as_api_result(core::validate_settings_change(body)));

  // Held until the answer is built; released on every way out.
  KORVEL_CO_TRY_AWAIT(auto lock, co_await network::wait_network_configuration_lock(
                                     state->clock, state.data_directory()));
  KORVEL_CO_TRY(check_against_tls(state, body));

  auto store = [&body](core::Settings& copy,
                       const core_state::CoreState& records) -> base::Result<void> {
    if (body.revision != copy.revision) return base::fail("REVISION_CONFLICT", 409);
    if (default_model_missing(body.default_model, records.installed))
      return base::fail("MODEL_NOT_INSTALLED", 400);
    // A port that cannot be had is refused before it is stored: the listeners would stay
    // where they are while the record named the new port. The same port with another access
    // cannot be tried while our own listeners hold it; the listener loop writes the served
    // configuration back if that move fails.
    if (body.port != copy.port) KORVEL_TRY(network::probe_listen(body.access, body.port));
    const std::uint64_t revision = copy.revision + 1;
    copy = body;
    copy.revision = revision;
    return {};
  };
  KORVEL_CO_TRY_AWAIT(const core::Settings saved,
                      co_await core_state::change_settings(state->records, store));

  // Outside the main lock: the log reads the diagnostics switch under it.
  storage::write_diagnostic_log(state->diagnostics, "settings_saved");
  state->jobs.runner_signal().notify();

  JsonValue answer = JsonValue::object();
  answer["settings"] = core::settings_to_value(saved);
  answer["listener_change"] = "applied_after_response";
  lock.reset();
  co_return answer;
}

}  // namespace korvel::server::admin
