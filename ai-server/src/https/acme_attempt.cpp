/*
 * Runs one certificate issuance against a time limit and tidies up its challenges afterwards.
 * HTTP-01 keeps a challenge session open for the whole order, while DNS-01 clears pending records
 * both before and after it.
 */
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/base/http/server.hpp"
#include "korvel/server/https/acme.hpp"
#include "korvel/server/tls/dns_providers.hpp"

namespace korvel::server::https {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The default of 1200 seconds is 20 minutes for the account, the order, the validation and the
// download together.
std::chrono::steady_clock::duration acme_attempt_limit() {
  return base::http::lowered_by_environment(std::chrono::seconds(1200),
                                            "KORVEL_TEST_ACME_ATTEMPT_MS");
}

asio::awaitable<base::Result<tls::Material>> run_acme_issuance(
    const HttpsParts& parts, const tls::TlsConfig& config, core_state::OperationSink& operation) {
  const bool dns01 = config.challenge_method == tls::dns_challenge_method;
  const tls::DnsProviders providers = tls::built_in_dns_providers(parts.client);
  std::optional<tls::ChallengeSession> session;
  if (dns01) {
    KORVEL_CO_CHECK(co_await tls::cleanup_pending_dns_records(providers, parts.data_directory));
  } else {
    session.emplace(tls::begin_http_challenges(parts.challenges()));
  }
  // On failure the session is dropped here, which empties the token store.
  KORVEL_CO_TRY(operation.progress("acme_account", 0));

  // The order only borrows the session through this pointer, so the session must not be ended
  // before the race below is over.
  const tls::ChallengeSession* held = session ? &*session : nullptr;
  const auto deadline = parts.clock.monotonic_now() + acme_attempt_limit();
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  auto order = acme_issue_certificate(parts, config, operation, dns01, held);
  auto expiry = parts.clock.sleep_until(deadline);
  // Whichever finishes first cancels the other. An order that returns an error has also finished,
  // so it gives index 0 and keeps its own error; only the timer gives index 1.
  auto first = co_await (std::move(order) || std::move(expiry));
  base::Result<tls::Material> outcome =
      first.index() == 0 ? std::move(std::get<0>(first)) : base::fail("ACME_REQUEST_TIMEOUT", 503);

  if (session) {
    tls::end_http_challenges(std::move(*session));
    session.reset();
    co_return outcome;
  }
  auto cleaned = co_await tls::cleanup_pending_dns_records(providers, parts.data_directory);
  // The order's error takes precedence over a cleanup error. After a successful order, a failed
  // cleanup still fails the whole attempt and the certificate is not returned.
  if (!outcome) co_return outcome;
  if (!cleaned) co_return std::unexpected(std::move(cleaned.error()));
  co_return outcome;
}

}  // namespace korvel::server::https
