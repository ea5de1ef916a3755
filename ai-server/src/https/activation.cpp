/*
 * Turns a certificate and its key into running HTTPS listeners, either from the stored TLS state
 * or for a change or a renewal. activate_certificate checks the material, binds the port, writes
 * the state, and then either swaps the context of the running set or starts one listener per bound
 * socket. The listeners of a set share its life object, whose counter tells which of them ends
 * last, and parts.serving.up records whether HTTPS serves. Callers hold the tls_state lock during
 * activation, while the network configuration lock is taken inside it.
 */
#include "korvel/server/https/activation.hpp"

#include <iostream>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/crypto/trust_anchors.hpp"
#include "korvel/base/http/tls_server.hpp"
#include "korvel/server/network/configuration_lock.hpp"
#include "korvel/server/network/exposure.hpp"
#include "korvel/server/tls/material.hpp"
#include "korvel/server/tls/state_access.hpp"
#include "korvel/server/tls/tls_record.hpp"

namespace korvel::server::https {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Stops the listener gracefully once the server shuts down; ends with the set otherwise.
asio::awaitable<void> stop_at_shutdown(base::CancellationToken shutdown,
                                       base::CancellationToken finished,
                                       std::shared_ptr<base::http::ListenerHandle> handle) {
  auto stop = shutdown.wait();
  auto ended = finished.wait();
  // The first wait to complete cancels the other, and index 0 means that the shutdown token fired.
  // If the set finished first there is nothing left to stop, so the coroutine just ends and lets
  // go of its handle.
  const auto first = co_await (std::move(stop) || std::move(ended));
  if (first.index() == 0) handle->request_graceful_shutdown(tls::listener_stop_grace);
}

// Serves one bound socket until it fails, is stopped through its handle or the server shuts
// down. When the last listener of a set still in the slot ends, HTTPS no longer serves.
void start_listener(const HttpsParts& parts, asio::ip::tcp::acceptor socket,
                    const tls::HttpsListeners& set,
                    std::shared_ptr<base::http::ListenerHandle> handle,
                    const tls::HttpsListenerSlot& slot) {
  // Taken while the socket is still owned here, because the serving loop receives it below. Both
  // coroutines are spawned on this executor.
  const auto executor = socket.get_executor();
  base::http::Handler service = slot.router ? slot.router() : base::http::Handler();
  auto serving = base::http::serve_tls_loop(std::move(socket), std::move(service), handle,
                                            set.server_config, slot.options);
  asio::co_spawn(executor,
                 stop_at_shutdown(parts.shutdown.token(), set.life->finished.token(), handle),
                 asio::detached);
  asio::co_spawn(executor, std::move(serving),
                 [life = set.life, serving_flag = parts.up_flag()](std::exception_ptr error,
                                                                   base::Result<void> result) {
                   if (error || !result) std::cerr << "HTTPS_LISTENER_FAILED\n" << std::flush;
                   // fetch_sub returns the value before the decrement: with two listeners the
                   // first to end reads 2 and the second reads 1, so this branch runs for the last
                   // one. The up flag is lowered just for a current set, because a replaced set
                   // may end after its successor has begun to serve. Cancelling finished wakes the
                   // waiting stop_at_shutdown coroutines.
                   if (life->running.fetch_sub(1) == 1) {
                     if (life->current) *serving_flag = false;
                     life->finished.cancel();
                   }
                 });
}

// Returns a copy, so the records lock is released on return and is not held across a later
// co_await.
core::Settings settings_copy(const HttpsParts& parts) {
  auto records = parts.records.lock();
  return records->settings;
}

}  // namespace

// Picks the point two thirds into the validity, but no earlier than now. With not_before 1000 and
// not_after 1100 the span is 100, the two steps give 66 + 0, and the result is 1066; if now is
// 1080 the result is 1080. An end at or before the start counts as a span of zero.
std::uint64_t renewal_time(std::uint64_t not_before, std::uint64_t not_after, std::uint64_t now) {
  const std::uint64_t span = not_after > not_before ? not_after - not_before : 0;
  // Two thirds without overflow: span * 2 / 3 computed in two steps.
  const std::uint64_t two_thirds = span / 3 * 2 + (span % 3) * 2 / 3;
  // Compares with the room left above not_before, since the addition itself could wrap around to a
  // small number.
  const std::uint64_t at = two_thirds > std::numeric_limits<std::uint64_t>::max() - not_before
                               ? std::numeric_limits<std::uint64_t>::max()
                               : not_before + two_thirds;
  return std::max(at, now);
}

// The certificate check, the context, the exposure rules and the port all have to pass before the
// state is written, and listeners change after that write. An error on the way therefore leaves
// the stored state and the running set as they were.
asio::awaitable<base::Result<void>> activate_certificate(const HttpsParts& parts, tls::TlsState tls,
                                                         tls::Material material,
                                                         tls::HttpsListenerSlot& slot) {
  if (!tls.config) co_return base::fail("TLS_CONFIGURATION_REQUIRED", 400);
  const tls::TlsConfig config = *tls.config;

  KORVEL_CO_TRY_AWAIT(
      const tls::Validity validity, co_await base::run_blocking(base::blocking_pool(), [&] {
        return tls::check_certificate_material(material.certificate, config.domain,
                                               base::crypto::built_in_trust_anchors());
      }));
  // Has to be built before the material is moved into the state further down.
  KORVEL_CO_TRY_AWAIT(auto context, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return base::http::make_tls_server_context(material.certificate,
                                                                   material.key);
                      }));

  // Held to the end of the procedure, released on every way out.
  KORVEL_CO_TRY_AWAIT(auto lock, co_await network::wait_network_configuration_lock(
                                     parts.clock, parts.data_directory));
  // Checked under the lock, because the settings may have changed since a caller last looked at
  // them.
  KORVEL_CO_TRY(network::validate_exposure_settings(settings_copy(parts), config));
  const core::Access access = settings_copy(parts).access;

  auto& running = slot.set();
  // With the same port and access mode the existing sockets still fit, and binding again would
  // compete with the listeners that already hold the port.
  const bool reuse =
      running && running->bound_port == config.https_port && running->bound_access == access;
  std::vector<asio::ip::tcp::acceptor> sockets;
  if (!reuse) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (slot.executor) executor = *slot.executor;
    sockets = KORVEL_CO_TRY(tls::check_https_port_available(executor, config.https_port, access));
  }

  tls.enabled = true;
  tls.domain = config.domain;
  tls.expires_at = validity.not_after;
  tls.material = std::move(material);
  tls.last_error.reset();
  tls.failures = 0;
  tls.retry_at.reset();
  // A renewal time already in the state is kept, such as one chosen from a renewal window. Orders
  // for a new certificate hand in a state without one, so it is computed from the new validity.
  if (config.mode == tls::TlsMode::letsencrypt && !tls.renew_at)
    tls.renew_at =
        renewal_time(validity.not_before, validity.not_after, base::unix_now(parts.clock));
  // The bound sockets close with `sockets` when the write fails.
  KORVEL_CO_CHECK(co_await tls::replace_tls_state(parts.tls_state, tls));

  if (reuse) {
    // The listeners of the set share this holder, so the context is exchanged without closing a
    // socket.
    running->server_config->replace(std::move(context));
  } else {
    tls::HttpsListeners set;
    set.server_config = std::make_shared<base::http::TlsContextHolder>(std::move(context));
    set.bound_port = config.https_port;
    set.bound_access = access;
    // Counted up front, so that an early end of one cannot finish the set.
    set.life->running = sockets.size();
    for (auto& socket : sockets) {
      auto handle = std::make_shared<base::http::ListenerHandle>();
      set.handles.push_back(handle);
      start_listener(parts, std::move(socket), set, std::move(handle), slot);
    }
    slot.replace(std::move(set));
  }
  parts.serving.up = true;
  lock.reset();
  co_return base::Result<void>();
}

asio::awaitable<void> serve_stored_certificate(const HttpsParts& parts) {
  auto stored = tls::load_tls_state(parts.tls_state);
  if (!stored || !stored->enabled) co_return;
  auto guard = co_await parts.tls_state.lock();
  // This error stands when HTTPS is enabled but the state holds no material.
  base::Result<void> served = base::fail("TLS_LOCAL_CONFIGURATION_REQUIRED", 503);
  if (stored->material) {
    // Copied out first, because the state that contains it is moved in the same call.
    tls::Material material = *stored->material;
    served = co_await activate_certificate(parts, std::move(*stored), std::move(material),
                                           parts.serving.listeners);
  }
  if (!served) {
    const std::string code = served.error().code;
    co_await base::run_blocking(base::blocking_pool(), [&] {
      tls::record_tls_failure(parts.tls_state, code, parts.clock);
    });
  }
}

void stop_https(const HttpsParts& parts, tls::HttpsListenerSlot& slot) {
  slot.clear();
  parts.serving.up = false;
}

}  // namespace korvel::server::https
