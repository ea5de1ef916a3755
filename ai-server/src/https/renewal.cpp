#include "korvel/server/https/renewal.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/http/server.hpp"
#include "korvel/server/https/activation.hpp"
#include "korvel/server/tls/material.hpp"
#include "korvel/server/tls/record_files.hpp"
#include "korvel/server/tls/state_access.hpp"

namespace korvel::server::https {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> book_failure(const state::AppState& state, const std::string& code) {
  co_await base::run_blocking(base::blocking_pool(), [&] {
    tls::record_tls_failure(state->tls_state, state.data_directory(), code, state->clock);
  });
}

// Waits for a stopped listener task for at most the stop grace.
asio::awaitable<void> wait_ended(const state::AppState& state, const tls::HttpsListeners& set) {
  const auto finished = set.life->finished.token();
  auto ended = finished.wait();
  auto expiry = state->clock.sleep_for(tls::listener_stop_grace);
  co_await (std::move(ended) || std::move(expiry));
}

// The access mode changed under a running set: its loopback or wildcard sockets are wrong.
// The set stops at once and the stored certificate is served on the new addresses. False when
// the round ends here.
asio::awaitable<bool> follow_access(const state::AppState& state, const tls::TlsState& stored,
                                    tls::HttpsListenerSlot& slot) {
  const core::Access access = state->records.lock()->settings.access;
  if (!slot.set() || slot.set()->bound_access == access) co_return true;
  auto old = slot.take();
  state->secure_listener_up = false;
  for (const auto& handle : old->handles)
    handle->request_forced_shutdown();
  co_await wait_ended(state, *old);
  old.reset();
  if (!stored.material) co_return true;
  auto served = co_await activate_certificate(state, stored, *stored.material, slot);
  if (served) co_return true;
  co_await book_failure(state, served.error().code);
  co_return false;
}

// Mode "external": the files read again; served when they differ from what is served.
asio::awaitable<void> reload_external(const state::AppState& state, tls::TlsState stored,
                                      tls::HttpsListenerSlot& slot) {
  const tls::TlsConfig config = *stored.config;
  auto loaded = co_await base::run_blocking(
      base::blocking_pool(), [&] { return tls::load_external_certificate(config); });
  if (!loaded) {
    co_await book_failure(state, loaded.error().code);
    co_return;
  }
  if (slot.set() && stored.material &&
      tls::material_fingerprint(*stored.material) == tls::material_fingerprint(*loaded)) {
    if (!stored.last_error) co_return;
    stored.last_error.reset();
    stored.retry_at.reset();
    stored.failures = 0;
    auto written = co_await base::run_blocking(base::blocking_pool(), [&] {
      return tls::write_tls_state(state.data_directory(), stored);
    });
    if (!written) co_await book_failure(state, written.error().code);
    co_return;
  }
  auto served = co_await activate_certificate(state, std::move(stored), std::move(*loaded), slot);
  if (!served) co_await book_failure(state, served.error().code);
}

}  // namespace

std::chrono::steady_clock::duration tls_round_pause() {
  return base::http::lowered_by_environment(std::chrono::seconds(10), "KORVEL_TEST_TLS_ROUND_MS");
}

asio::awaitable<void> tls_renewal_round(const state::AppState& state) {
  auto gate = co_await state->update_gate.lock_shared();
  if (state->records.lock()->maintenance) co_return;
  auto guard = state->tls_lock.try_lock();
  if (!guard) co_return;
  auto loaded = tls::load_tls_state(state->tls_state);
  if (!loaded) co_return;
  tls::TlsState stored = std::move(*loaded);
  if (!stored.enabled || !stored.config) co_return;
  tls::HttpsListenerSlot& slot = state->https_listeners;
  if (!co_await follow_access(state, stored, slot)) co_return;
  if (stored.config->mode == tls::TlsMode::external) {
    // The activation above may have written the state: decide on what is stored now.
    auto current = tls::load_tls_state(state->tls_state);
    if (!current || !current->config) co_return;
    co_await reload_external(state, std::move(*current), slot);
  }
}

asio::awaitable<void> tls_renewal_task(state::AppState state) {
  const auto pause = tls_round_pause();
  const auto shutdown = state->shutdown.token();
  for (;;) {
    auto stop = shutdown.wait();
    auto wait = state->clock.sleep_for(pause);
    const auto first = co_await (std::move(stop) || std::move(wait));
    if (first.index() == 0 || shutdown.is_cancelled()) co_return;
    co_await tls_renewal_round(state);
  }
}

}  // namespace korvel::server::https
