/*
 * Carries out a requested change of the TLS configuration as an operation with progress.
 * tls_change_task takes the locks and books a failure, and apply_tls_change does the work: it
 * checks the request, obtains material by reuse, from files or by an order, and hands it to
 * activate_certificate. Reverse proxy mode leaves that path early, storing the configuration and
 * stopping the listeners instead. The new state is written in one step near the end, apart from
 * the pending configuration, which is stored before an order.
 */
#include "korvel/server/https/change.hpp"

#include <utility>

#include "korvel/base/blocking.hpp"
#include "korvel/server/https/acme.hpp"
#include "korvel/server/https/activation.hpp"
#include "korvel/server/network/configuration_lock.hpp"
#include "korvel/server/network/exposure.hpp"
#include "korvel/server/tls/https_redirect.hpp"
#include "korvel/server/tls/material.hpp"
#include "korvel/server/tls/state_access.hpp"
#include "korvel/server/tls/tls_record.hpp"

namespace korvel::server::https {
namespace {

namespace asio = boost::asio;
using base::json::JsonValue;

JsonValue change_result(const tls::TlsConfig& config) {
  return base::json::object_from_entries(
      {{"canonical_url", tls::canonical_url(config)}, {"mode", std::string(config.mode.text())}});
}

core::Settings settings_copy(const HttpsParts& parts) {
  auto records = parts.records.lock();
  return records->settings;
}

// Callers wrap this in KORVEL_CO_TRY, so an error from the sink ends the change at that point.
base::Result<void> phase(core_state::OperationSink& operation, std::string_view name) {
  return operation.progress(name, 0);
}

// Mode "reverse_proxy": the new configuration stored with HTTPS off, our listeners stopped.
// The network configuration lock covers the write and the stop, as for any exposure change.
asio::awaitable<base::Result<JsonValue>> behind_reverse_proxy(const HttpsParts& parts,
                                                              tls::TlsState working,
                                                              const tls::TlsConfig& config,
                                                              tls::HttpsListenerSlot& slot) {
  KORVEL_CO_TRY_AWAIT(auto lock, co_await network::wait_network_configuration_lock(
                                     parts.clock, parts.data_directory));
  // Read after the lock is held, so the decision rests on the access mode in force at the time of
  // the write.
  if (settings_copy(parts).access == core::Access::network)
    co_return base::fail("REVERSE_PROXY_REQUIRES_LOCAL", 400);
  // Set here because this path skips activate_certificate, which otherwise fills in the domain.
  working.domain = config.domain;
  KORVEL_CO_CHECK(co_await tls::replace_tls_state(parts.tls_state, working));
  // Stopped after the write, so a failed write leaves the listeners serving under the old state.
  stop_https(parts, slot);
  lock.reset();
  co_return change_result(config);
}

// An order leaves the requested configuration pending, so a failed one is ordered again by
// the renewal task. The write holds the network configuration lock like every TLS change.
asio::awaitable<base::Result<void>> store_pending(const HttpsParts& parts,
                                                  const tls::TlsConfig& config) {
  KORVEL_CO_TRY_AWAIT(auto lock, co_await network::wait_network_configuration_lock(
                                     parts.clock, parts.data_directory));
  // Touches one field of the stored state, so the certificate now in use and its dates survive
  // while the order runs.
  const auto pending = [&](tls::TlsState& stored) -> base::Result<void> {
    stored.pending_config = config;
    return {};
  };
  KORVEL_CO_CHECK(co_await tls::change_tls_state(parts.tls_state, pending));
  lock.reset();
  co_return base::Result<void>();
}

}  // namespace

// True when the two configurations differ in nothing but the public port and the HSTS fields, none
// of which needs another certificate. A request that changes just hsts_max_age_seconds gives true,
// and one that also changes the domain gives false. An identical request gives false as well, so
// repeating a configuration leads to a new order.
bool keep_current_certificate(const std::optional<tls::TlsConfig>& stored,
                              const tls::TlsConfig& requested) {
  if (!stored || *stored == requested) return false;
  tls::TlsConfig aligned = requested;
  aligned.public_https_port = stored->public_https_port;
  aligned.hsts_enabled = stored->hsts_enabled;
  aligned.hsts_max_age_seconds = stored->hsts_max_age_seconds;
  return aligned == *stored;
}

asio::awaitable<base::Result<JsonValue>> apply_tls_change(const HttpsParts& parts,
                                                          const tls::TlsConfig& config,
                                                          core_state::OperationSink& operation,
                                                          tls::HttpsListenerSlot& slot) {
  if (parts.records.lock()->maintenance) co_return base::fail("SERVER_UPDATING", 409);
  const tls::TlsState stored = KORVEL_CO_TRY(tls::load_tls_state(parts.tls_state));
  const core::Settings settings = settings_copy(parts);
  // These checks come before an order is placed, so a request that cannot be served fails early.
  // Activation validates the exposure again under the network configuration lock.
  KORVEL_CO_TRY(network::validate_exposure_settings(settings, config));
  KORVEL_CO_TRY(network::ensure_https_port_free(parts.tls_state, parts.serving.up.load(), config,
                                                settings.access == core::Access::network));

  const bool letsencrypt = config.mode == tls::TlsMode::letsencrypt;
  // An expired certificate, or a state without an expiry or material, is not kept even if the
  // configurations match closely enough.
  const bool keep = letsencrypt && stored.enabled && stored.expires_at &&
                    *stored.expires_at > base::unix_now(parts.clock) && stored.material &&
                    keep_current_certificate(stored.config, config);
  // If the order or the activation fails, this entry remains and order_pending picks it up in a
  // later renewal round.
  if (letsencrypt) KORVEL_CO_CHECK(co_await store_pending(parts, config));

  // The stored state when its certificate stays, else a fresh one; the new configuration in
  // force, nothing pending.
  tls::TlsState working = keep ? stored : tls::TlsState{};
  working.config = config;
  // A kept state was loaded earlier and may carry a pending configuration from a previous failure.
  // Left in place, it would be ordered again after this change succeeded.
  working.pending_config.reset();

  if (config.mode == tls::TlsMode::reverse_proxy)
    co_return co_await behind_reverse_proxy(parts, std::move(working), config, slot);

  KORVEL_CO_TRY(phase(operation, "validating"));
  tls::Material material;
  if (keep) {
    material = *stored.material;
  } else if (config.mode == tls::TlsMode::external) {
    KORVEL_CO_TRY_AWAIT(material, co_await base::run_blocking(base::blocking_pool(), [&] {
                          return tls::load_external_certificate(config);
                        }));
  } else {
    // Reached for letsencrypt without a reusable certificate, as the other modes have been handled
    // above.
    KORVEL_CO_TRY_AWAIT(material, co_await run_acme_issuance(parts, config, operation));
  }
  KORVEL_CO_TRY(phase(operation, "activating"));
  KORVEL_CO_CHECK(
      co_await activate_certificate(parts, std::move(working), std::move(material), slot));
  co_return change_result(config);
}

// Takes parts and config by value, because the coroutine uses them across suspensions when the
// caller's objects may be gone. The operation is a reference and has to outlive the task.
asio::awaitable<base::Result<JsonValue>> tls_change_task(HttpsParts parts, tls::TlsConfig config,
                                                         core_state::OperationSink& operation) {
  // The renewal round takes these two in the same order, but merely tries the second and skips its
  // round when a change holds it.
  auto gate = co_await parts.drain_gate.lock_shared();
  auto guard = co_await parts.tls_state.lock();
  auto outcome = co_await apply_tls_change(parts, config, operation, parts.serving.listeners);
  if (!outcome) {
    // Runs while the tls_state lock is still held, so no renewal round can come between the
    // failure and its record.
    co_await base::run_blocking(base::blocking_pool(), [&] {
      tls::record_tls_failure(parts.tls_state, outcome.error().code, parts.clock);
    });
  }
  co_return outcome;
}

}  // namespace korvel::server::https
