/*
 * Takes one ACME order from the account to the finished certificate and private key. Each pending
 * authorization is answered through DNS-01 or HTTP-01; then the order is polled until it is ready,
 * finalized with a signing request and polled again if the server is still working. Each step
 * needs the result of the one before it, and the first failure ends the order with an error code.
 */
#include <utility>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/server/https/acme.hpp"
#include "korvel/server/tls/dns_providers.hpp"

namespace korvel::server::https {
namespace {

namespace asio = boost::asio;
namespace acme = tls::acme;

base::Error acme_error(acme::Failure failure) {
  return acme::map_acme_error(std::move(failure));
}

base::Error failed_503(std::string_view code) {
  return base::Error{std::string(code), 503};
}

// Stop condition for the wait before finalizing. It includes invalid so that a rejected order ends
// the polling as well.
bool ready_or_invalid(std::string_view status) {
  return status == "ready" || status == "invalid";
}

// Written as an exclusion so that valid, invalid and any unexpected status all end the wait; the
// caller then accepts only valid.
bool past_processing(std::string_view status) {
  return status != "pending" && status != "ready" && status != "processing";
}

std::string sha256_base64url(std::string_view input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  // Encodes the raw digest, 32 bytes for SHA-256, and not its hexadecimal text.
  return base::crypto::base64url_encode(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(digest), length));
}

// The code of an authorization that is neither pending nor valid.
base::Error authorization_failure(const acme::Authorization& authorization) {
  // The first challenge that carries an error decides the code, as it says more than the general
  // one below.
  for (const auto& challenge : authorization.challenges) {
    if (challenge.error) return failed_503(acme::acme_error_code(*challenge.error));
  }
  return failed_503("ACME_AUTHORIZATION_FAILED");
}

}  // namespace

asio::awaitable<base::Result<tls::Material>> acme_issue_certificate(
    const HttpsParts& parts, const tls::TlsConfig& config, core_state::OperationSink& operation,
    bool dns01, const tls::ChallengeSession* session) {
  // The progress result is checked at each use, so an error from the operation sink stops the
  // order at that phase.
  auto phase = [&](std::string_view name) { return operation.progress(name, 0); };

  KORVEL_CO_TRY_AWAIT(acme::Session account,
                      co_await acme_load_or_create_account(parts, config.email));
  KORVEL_CO_TRY(phase("ordering"));

  KORVEL_CO_TRY_AWAIT_MAP(acme::Order order, co_await account.new_order(config.domain), acme_error);

  const std::string_view sought = dns01 ? "dns-01" : "http-01";
  for (const auto& url : order.authorizations) {
    KORVEL_CO_TRY_AWAIT_MAP(const acme::Authorization authorization,
                            co_await account.authorization(url), acme_error);
    // The server may still hold a valid authorization from an earlier order; there is then nothing
    // to prove, and no challenge is answered.
    if (authorization.status == "valid") continue;
    if (authorization.status != "pending")
      co_return std::unexpected(authorization_failure(authorization));

    const acme::Challenge* challenge = nullptr;
    for (const auto& offered : authorization.challenges) {
      if (offered.type == sought) {
        challenge = &offered;
        break;
      }
    }
    // There is no switch to the other method: if only dns-01 is offered while http-01 is
    // configured, the order ends with ACME_HTTP01_UNAVAILABLE.
    if (challenge == nullptr)
      co_return std::unexpected(
          failed_503(dns01 ? "ACME_DNS01_UNAVAILABLE" : "ACME_HTTP01_UNAVAILABLE"));

    if (dns01) {
      KORVEL_CO_TRY(phase("dns_validation"));
      if (!config.dns) co_return base::fail("DNS_CONFIGURATION_REQUIRED", 400);
      const auto key_authorization =
          KORVEL_CO_TRY_MAP(account.key_authorization(challenge->token), acme_error);
      // For the domain example.com the record is _acme-challenge.example.com.
      const std::string name = "_acme-challenge." + config.domain;
      // DNS-01 publishes the hash of the key authorization, whereas the HTTP-01 branch registers
      // the key authorization itself.
      const std::string value = sha256_base64url(key_authorization);
      const tls::DnsProviders providers = tls::built_in_dns_providers(parts.client);
      KORVEL_CO_CHECK(co_await tls::publish_dns_txt_record(providers, parts.data_directory,
                                                           *config.dns, name, value));
      // Gives the record time to reach the name servers before the server is told to look. The
      // wait counts towards the time limit of the attempt, so a long one leaves less for the rest.
      co_await parts.clock.sleep_for(std::chrono::seconds(config.dns->propagation_seconds));
    } else {
      KORVEL_CO_TRY(phase("http_validation"));
      const auto key_authorization =
          KORVEL_CO_TRY_MAP(account.key_authorization(challenge->token), acme_error);
      if (session == nullptr) co_return std::unexpected(failed_503("ACME_INVALID_HTTP_CHALLENGE"));
      KORVEL_CO_TRY(tls::register_http_challenge(*session, config.domain, challenge->token,
                                                 key_authorization));
    }
    std::string challenge_url = challenge->url;
    // This comes after publishing because the server may check as soon as it gets the response;
    // told earlier, it could find nothing and fail the authorization.
    KORVEL_CO_CHECK_MAP(co_await account.respond(std::move(challenge_url)), acme_error);
  }

  KORVEL_CO_TRY_AWAIT_MAP(auto polled, co_await account.poll_order(order, &ready_or_invalid),
                          acme_error);
  // Looked at before the status, so that the server's own problem sets the code instead of the
  // general ACME_AUTHORIZATION_FAILED.
  if (polled.error)
    co_return std::unexpected(acme_error({acme::FailureKind::problem, polled.error}));
  if (polled.status != "ready") co_return std::unexpected(failed_503("ACME_AUTHORIZATION_FAILED"));
  order = std::move(polled);

  KORVEL_CO_TRY(phase("issuing"));
  // The certificate gets a fresh key of its own, separate from the account key that signs the
  // requests.
  auto key = acme::make_p256_key();
  if (!key) co_return base::fail("STORAGE_UNAVAILABLE", 500);
  auto request = acme::make_csr_der(*key, config.domain);
  if (!request) {
    // An empty domain is a configuration mistake and gives 400; with any other domain the failure
    // counts as internal and gives 500.
    if (config.domain.empty()) co_return base::fail("INVALID_DOMAIN", 400);
    co_return base::fail("STORAGE_UNAVAILABLE", 500);
  }

  KORVEL_CO_TRY_AWAIT_MAP(order, co_await account.finalize(order, std::move(*request)), acme_error);
  // Finalizing may answer at once: with status valid the polling is skipped, with processing the
  // order is polled until it leaves that state.
  if (!past_processing(order.status)) {
    KORVEL_CO_TRY_AWAIT_MAP(order, co_await account.poll_order(order, &past_processing),
                            acme_error);
  }
  if (order.error) co_return std::unexpected(acme_error({acme::FailureKind::problem, order.error}));
  // A valid order must also name its certificate URL; without it there is nothing to download.
  if (order.status != "valid" || !order.certificate)
    co_return std::unexpected(acme_error({acme::FailureKind::missing_data, {}}));
  std::string certificate_url = *order.certificate;
  KORVEL_CO_TRY_AWAIT_MAP(std::string chain,
                          co_await account.certificate(std::move(certificate_url)), acme_error);

  // Nothing here stores the key: the returned material carries it together with the chain, and a
  // failure at this point loses both.
  auto key_pem = acme::private_key_pem(*key);
  if (!key_pem) co_return base::fail("STORAGE_UNAVAILABLE", 500);
  co_return tls::Material{std::move(chain), std::move(*key_pem)};
}

}  // namespace korvel::server::https
