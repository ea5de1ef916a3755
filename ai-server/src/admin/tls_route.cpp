/*
 * Switches HTTPS on or off for the admin API. The route first loads the stored TLS state on the
 * blocking pool, then takes one of two paths. Switching on checks the configuration against the
 * current settings and hands the change to a launched operation. Switching off does its work
 * within the request, holding the configuration lock and then the TLS state lock until the answer
 * is built.
 */
#include "korvel/server/admin/tls_route.hpp"

#include "korvel/base/blocking.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/https/activation.hpp"
#include "korvel/server/https/change.hpp"
#include "korvel/server/network/configuration_lock.hpp"
#include "korvel/server/network/exposure.hpp"
#include "korvel/server/operations/launcher.hpp"
#include "korvel/server/tls/state_access.hpp"
#include "korvel/server/tls/tls_record.hpp"
#include "korvel/server/tls/validation.hpp"

namespace korvel::server::admin {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::json::JsonValue;

asio::awaitable<base::Result<base::http::Response>> switch_on(const state::AppState& state,
                                                              const tls::TlsState& stored,
                                                              tls::TlsChange body) {
  // A configuration sent with the request wins over the stored one; with neither, the call fails
  // with 400.
  std::optional<tls::TlsConfig> config = body.config ? std::move(body.config) : stored.config;
  if (!config) co_return base::fail("TLS_CONFIGURATION_REQUIRED", 400);
  core::Settings settings;
  {
    // The settings are copied in a scope of their own, so the records lock is free again before
    // the checks and before the launcher is handed the same records.
    auto records = state->records.lock();
    settings = records->settings;
  }
  KORVEL_CO_TRY(tls::validate_tls_config(*config, settings.port));
  KORVEL_CO_TRY(network::validate_exposure_settings(settings, *config));
  KORVEL_CO_TRY(network::ensure_https_port_free(state->tls_state, state->https.up.load(), *config,
                                                settings.access == core::Access::network));
  operations::OperationTask task = [parts = state.https_parts(), config = std::move(*config)](
                                       core_state::OperationSink& operation) {
    return https::tls_change_task(parts, config, operation);
  };
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  operations::OperationStart start{core_state::OperationKind::tls, "certificate", 0};
  co_return co_await operations::launch_accepted(state->records, std::move(start), std::move(task));
}

asio::awaitable<base::Result<base::http::Response>> switch_off(const state::AppState& state) {
  // Lock order: the configuration lock (only ever tried), then the listener slot.
  KORVEL_CO_TRY_AWAIT(auto lock, co_await network::wait_network_configuration_lock(
                                     state->clock, state.data_directory()));
  auto guard = co_await state->tls_state.lock();
  const tls::TlsStateChange off = &tls::switch_https_off;
  // The stored state changes before the listeners stop: if this step fails, the function returns
  // here and HTTPS keeps running as before.
  KORVEL_CO_CHECK(co_await tls::change_tls_state(state->tls_state, off));
  https::stop_https(state.https_parts(), state->https.listeners);
  JsonValue answer = JsonValue::object();
  answer["enabled"] = false;
  auto response = http::json_response(beast_http::status::ok, answer);
  // The locks go in the reverse of the order they were taken, after the answer is built.
  guard.release();
  lock.reset();
  co_return response;
}

}  // namespace

asio::awaitable<base::Result<base::http::Response>> changeTls(const AdminCall& call,
                                                              tls::TlsChange body) {
  const state::AppState& state = call.parts;
  KORVEL_CO_TRY_AWAIT(tls::TlsState stored, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return tls::load_tls_state(state->tls_state);
                      }));
  if (body.enabled) co_return co_await switch_on(state, stored, std::move(body));
  co_return co_await switch_off(state);
}

}  // namespace korvel::server::admin
