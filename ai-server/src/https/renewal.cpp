#include "korvel/server/https/renewal.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/http/server.hpp"
#include "korvel/server/https/acme.hpp"
#include "korvel/server/https/activation.hpp"
#include "korvel/server/operations/launcher.hpp"
#include "korvel/server/tls/https_redirect.hpp"
#include "korvel/server/tls/material.hpp"
#include "korvel/server/tls/state_access.hpp"
#include "korvel/server/tls/tls_record.hpp"

namespace korvel::server::https {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> book_failure(const HttpsParts& parts, const std::string& code) {
  co_await base::run_blocking(base::blocking_pool(),
                              [&] { tls::record_tls_failure(parts.tls_state, code, parts.clock); });
}

// Waits for a stopped listener task for at most the stop grace.
asio::awaitable<void> wait_ended(const HttpsParts& parts, const tls::HttpsListeners& set) {
  const auto finished = set.life->finished.token();
  auto ended = finished.wait();
  auto expiry = parts.clock.sleep_for(tls::listener_stop_grace);
  co_await (std::move(ended) || std::move(expiry));
}

// The access mode changed under a running set: its loopback or wildcard sockets are wrong.
// The set stops at once and the stored certificate is served on the new addresses. False when
// the round ends here.
asio::awaitable<bool> follow_access(const HttpsParts& parts, const tls::TlsState& stored,
                                    tls::HttpsListenerSlot& slot) {
  const core::Access access = parts.records.lock()->settings.access;
  if (!slot.set() || slot.set()->bound_access == access) co_return true;
  auto old = slot.take();
  parts.serving.up = false;
  for (const auto& handle : old->handles)
    handle->request_forced_shutdown();
  co_await wait_ended(parts, *old);
  old.reset();
  if (!stored.material) co_return true;
  auto served = co_await activate_certificate(parts, stored, *stored.material, slot);
  if (served) co_return true;
  co_await book_failure(parts, served.error().code);
  co_return false;
}

// Mode "external": the files read again; served when they differ from what is served.
asio::awaitable<void> reload_external(const HttpsParts& parts, tls::TlsState stored,
                                      tls::HttpsListenerSlot& slot) {
  const tls::TlsConfig config = *stored.config;
  auto loaded = co_await base::run_blocking(base::blocking_pool(),
                                            [&] { return tls::load_external_certificate(config); });
  if (!loaded) {
    co_await book_failure(parts, loaded.error().code);
    co_return;
  }
  if (slot.set() && stored.material &&
      tls::material_fingerprint(*stored.material) == tls::material_fingerprint(*loaded)) {
    if (!stored.last_error) co_return;
    stored.last_error.reset();
    stored.retry_at.reset();
    stored.failures = 0;
    auto written = co_await tls::replace_tls_state(parts.tls_state, stored);
    if (!written) co_await book_failure(parts, written.error().code);
    co_return;
  }
  auto served = co_await activate_certificate(parts, std::move(stored), std::move(*loaded), slot);
  if (!served) co_await book_failure(parts, served.error().code);
}

constexpr std::uint64_t ari_interval = 21600;
constexpr auto ari_check_limit = std::chrono::seconds(30);

base::Result<base::json::JsonValue> order_result(const tls::TlsConfig& config) {
  return base::json::object_from_entries({{"canonical_url", tls::canonical_url(config)}});
}

// The order and the activation of what it brought; `prepare` adjusts the state that the new
// material is activated with.
template <class Prepare>
asio::awaitable<operations::Outcome> order_task(const HttpsParts& parts,
                                                const tls::TlsConfig& config,
                                                tls::HttpsListenerSlot& slot, Prepare prepare,
                                                core_state::OperationSink& operation) {
  base::Result<base::json::JsonValue> outcome = order_result(config);
  auto material = co_await run_acme_issuance(parts, config, operation);
  if (material) {
    auto current = co_await base::run_blocking(
        base::blocking_pool(), [&] { return tls::load_tls_state(parts.tls_state); });
    if (current) {
      tls::TlsState next = prepare(std::move(*current));
      auto served =
          co_await activate_certificate(parts, std::move(next), std::move(*material), slot);
      if (!served) outcome = std::unexpected(served.error());
    } else {
      outcome = std::unexpected(current.error());
    }
  } else {
    outcome = std::unexpected(material.error());
  }
  co_return outcome;
}

// An order of the background task, run as the "tls" operation on "certificate" like a TLS
// change, so the two never run at once; a failed order is booked once the operation is
// finished. The start's error when the operation could not be recorded.
template <class Prepare>
asio::awaitable<base::Result<void>> order_and_activate(const HttpsParts& parts,
                                                       const tls::TlsConfig& config,
                                                       tls::HttpsListenerSlot& slot,
                                                       Prepare prepare) {
  operations::OperationTask task = [&parts, &config, &slot,
                                    prepare](core_state::OperationSink& operation) {
    return order_task(parts, config, slot, prepare, operation);
  };
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  operations::OperationStart start{core_state::OperationKind::tls, "certificate", 0};
  KORVEL_CO_TRY_AWAIT(
      const operations::Outcome outcome,
      co_await operations::run_operation(parts.records, std::move(start), std::move(task)));
  if (!outcome) co_await book_failure(parts, outcome.error().code);
  co_return base::Result<void>();
}

// A configuration whose order did not succeed yet (a failed TLS change) is ordered again once
// its back-off has passed; its success replaces the whole state.
asio::awaitable<void> order_pending(const HttpsParts& parts, const tls::TlsState& stored,
                                    tls::HttpsListenerSlot& slot) {
  if (stored.retry_at && *stored.retry_at > base::unix_now(parts.clock)) co_return;
  const tls::TlsConfig config = *stored.pending_config;
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  auto fresh_state = [config](tls::TlsState) {
    tls::TlsState fresh;
    fresh.config = config;
    return fresh;
  };
  // An order that could not be booked waits for a later round.
  co_await order_and_activate(parts, config, slot, std::move(fresh_state));
}

// Asks for the renewal window when its time has come; the check never fails the round.
asio::awaitable<void> refresh_renewal_info(const HttpsParts& parts, tls::TlsState& stored,
                                           std::uint64_t now) {
  if (stored.ari_check_at && *stored.ari_check_at > now) co_return;
  stored.ari_check_at = now + ari_interval;
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  auto check =
      check_renewal_info(stored.material, stored.renew_at, stored.ari_check_at, parts, now);
  auto expiry = parts.clock.sleep_for(ari_check_limit);
  co_await (std::move(check) || std::move(expiry));
  co_await tls::replace_tls_state(parts.tls_state, stored);
}

// Mode "letsencrypt": renewal information, then an order once renewal is due. An empty slot
// (a port that could not be bound) serves the stored certificate again while it is valid and
// not due, instead of ordering one that the failed activation would throw away.
asio::awaitable<void> renew_letsencrypt(const HttpsParts& parts, tls::TlsState stored,
                                        tls::HttpsListenerSlot& slot, std::uint64_t now) {
  co_await refresh_renewal_info(parts, stored, now);
  const bool due = stored.renew_at && *stored.renew_at <= now;
  if (!due) {
    if (slot.set()) co_return;
    const bool usable = stored.material && stored.expires_at && *stored.expires_at > now;
    if (usable) {
      tls::Material material = *stored.material;
      auto served = co_await activate_certificate(parts, stored, std::move(material), slot);
      if (!served) co_await book_failure(parts, served.error().code);
      co_return;
    }
  }
  const tls::TlsConfig config = *stored.config;
  auto renewed_state = [](tls::TlsState next) {
    next.renew_at.reset();
    next.ari_check_at.reset();
    return next;
  };
  auto ordered = co_await order_and_activate(parts, config, slot, std::move(renewed_state));
  if (!ordered) co_await book_failure(parts, ordered.error().code);
}

}  // namespace

std::chrono::steady_clock::duration tls_round_pause() {
  return base::http::lowered_by_environment(std::chrono::seconds(10), "KORVEL_TEST_TLS_ROUND_MS");
}

asio::awaitable<void> tls_renewal_round(const HttpsParts& parts) {
  auto gate = co_await parts.drain_gate.lock_shared();
  if (parts.records.lock()->maintenance) co_return;
  auto guard = parts.tls_state.try_lock();
  if (!guard) co_return;
  auto loaded = tls::load_tls_state(parts.tls_state);
  if (!loaded) co_return;
  tls::TlsState stored = std::move(*loaded);
  tls::HttpsListenerSlot& slot = parts.serving.listeners;
  if (stored.pending_config) {
    co_await order_pending(parts, stored, slot);
    co_return;
  }
  if (!stored.enabled || !stored.config) co_return;
  if (!co_await follow_access(parts, stored, slot)) co_return;
  // The activation above may have written the state: decide on what is stored now.
  auto current = tls::load_tls_state(parts.tls_state);
  if (!current || !current->config) co_return;
  const std::uint64_t now = base::unix_now(parts.clock);
  if (current->config->mode == tls::TlsMode::letsencrypt) {
    if (current->retry_at && *current->retry_at > now) co_return;
    co_await renew_letsencrypt(parts, std::move(*current), slot, now);
  } else if (current->config->mode == tls::TlsMode::external) {
    co_await reload_external(parts, std::move(*current), slot);
  }
}

asio::awaitable<void> tls_renewal_task(HttpsParts parts) {
  const auto pause = tls_round_pause();
  const auto shutdown = parts.shutdown.token();
  for (;;) {
    auto stop = shutdown.wait();
    auto wait = parts.clock.sleep_for(pause);
    const auto first = co_await (std::move(stop) || std::move(wait));
    if (first.index() == 0 || shutdown.is_cancelled()) co_return;
    co_await tls_renewal_round(parts);
  }
}

}  // namespace korvel::server::https
