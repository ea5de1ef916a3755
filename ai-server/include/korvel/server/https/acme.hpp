// Certificates from the ACME authority: the server's one account (`tls/acme-account.json`,
// registered once and reused), the order flow that proves the domain by HTTP-01 or DNS-01
// and returns a fresh key with the authority's chain, the issuance attempt that bounds it in
// time and always leaves the challenge machinery clean, and the renewal-information check
// that moves `renew_at` into the authority's window.
//
// Every coroutine runs inside the task that owns the issuance (the TLS change or the renewal
// round) and may be dropped at any suspension point; none holds a lock across a wait. ACME
// failures are "ACME_*" codes with status 503; the account key never reaches a log, an error
// or an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/core_state/operation_sink.hpp"
#include "korvel/server/https/https_parts.hpp"
#include "korvel/server/tls/acme/client.hpp"
#include "korvel/server/tls/config.hpp"
#include "korvel/server/tls/http_challenge.hpp"
#include "korvel/server/tls/state.hpp"

namespace korvel::server::https {

// The stored account bound to its directory, or a new one registered at the built-in
// directory (contact "mailto:{email}" when given, terms agreed) and written to
// `tls/acme-account.json`. Errors: the storage errors, "STORAGE_CORRUPT" 503 for a broken
// file, the ACME codes.
boost::asio::awaitable<base::Result<tls::acme::Session>> acme_load_or_create_account(
    const HttpsParts& parts, const std::optional<std::string>& email);

// One order for `config.domain`: account, new order, each pending authorization answered
// (DNS-01 when `dns01`, else HTTP-01 through `session`), the order polled until ready, a new
// P-256 key and request, finalize, the chain. Reports "ordering", "dns_validation" or
// "http_validation", "issuing" on `operation`.
boost::asio::awaitable<base::Result<tls::Material>> acme_issue_certificate(
    const HttpsParts& parts, const tls::TlsConfig& config, core_state::OperationSink& operation,
    bool dns01, const tls::ChallengeSession* session);

// The attempt's time limit: 1200 s, lowered in tests by KORVEL_TEST_ACME_ATTEMPT_MS.
std::chrono::steady_clock::duration acme_attempt_limit();

// One complete attempt: challenge machinery prepared, "acme_account" reported, the order
// flow under the time limit ("ACME_REQUEST_TIMEOUT" 503 past it), the machinery cleaned up
// on every way out.
boost::asio::awaitable<base::Result<tls::Material>> run_acme_issuance(
    const HttpsParts& parts, const tls::TlsConfig& config, core_state::OperationSink& operation);

// Asks the authority's renewal information for the served certificate and moves `renew_at`
// into its window and `ari_check_at` after its Retry-After (60 s to 1 day). Errors:
// "INVALID_CERTIFICATE" 400, "ACME_INVALID_RENEWAL_WINDOW" 503, the account's and the ACME
// codes; `renew_at` and `ari_check_at` are then unchanged.
boost::asio::awaitable<base::Result<void>> check_renewal_info(
    const std::optional<tls::Material>& material, std::optional<std::uint64_t>& renew_at,
    std::optional<std::uint64_t>& ari_check_at, const HttpsParts& parts, std::uint64_t now);

// Applies a renewal window to `renew_at` (kept when inside [start, end), else now once the
// window has begun, else a uniformly random second of it) and sets `ari_check_at` to now plus
// the clamped Retry-After. "ACME_INVALID_RENEWAL_WINDOW" 503 when end <= start.
base::Result<void> apply_renewal_window(const tls::acme::RenewalInfo& info,
                                        std::optional<std::uint64_t>& renew_at,
                                        std::optional<std::uint64_t>& ari_check_at,
                                        std::uint64_t now);

}  // namespace korvel::server::https
