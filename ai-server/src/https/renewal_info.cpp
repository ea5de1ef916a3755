/*
 * Decides when a certificate should be renewed from the window that the ACME server suggests.
 * check_renewal_info derives the certificate's id, loads or creates the account and fetches the
 * window, and apply_renewal_window turns it into a renewal time and a time for the next check.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "korvel/base/crypto/random.hpp"
#include "korvel/server/https/acme.hpp"

namespace korvel::server::https {
namespace {

namespace asio = boost::asio;
namespace acme = tls::acme;

constexpr std::uint64_t ari_retry_floor = 60;
constexpr std::uint64_t ari_retry_ceiling = 86400;

// A uniformly random number in [0, bound), bound > 0: draws above the largest multiple of
// the bound are drawn again.
std::uint64_t uniform_below(std::uint64_t bound) {
  // For bound 10 the maximum leaves remainder 5, so the six highest values are drawn again.
  // Keeping them would make small results slightly more likely.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    std::array<std::byte, 8> bytes{};
    base::crypto::random_bytes(bytes);
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    if (value < limit) return value % bound;
  }
}

}  // namespace

base::Result<void> apply_renewal_window(const acme::RenewalInfo& info,
                                        std::optional<std::uint64_t>& renew_at,
                                        std::optional<std::uint64_t>& ari_check_at,
                                        std::uint64_t now) {
  // Also guarantees the bound above zero that uniform_below needs.
  if (info.end <= info.start) return base::fail("ACME_INVALID_RENEWAL_WINDOW", 503);
  // A time already inside the window stays, so repeated checks do not move it. For a window from
  // 1000 to 1600, now = 900 draws a time from 1000 to 1599, while now = 1200 gives 1200.
  if (!renew_at || *renew_at < info.start || *renew_at >= info.end) {
    renew_at = now >= info.start ? now : info.start + uniform_below(info.end - info.start);
  }
  // A retry_after of 5 becomes 60, and 200000 becomes 86400.
  ari_check_at = now + std::clamp(info.retry_after, ari_retry_floor, ari_retry_ceiling);
  return {};
}

// Both times are written in the last step, so an earlier error leaves them as the caller set them.
asio::awaitable<base::Result<void>> check_renewal_info(const std::optional<tls::Material>& material,
                                                       std::optional<std::uint64_t>& renew_at,
                                                       std::optional<std::uint64_t>& ari_check_at,
                                                       const HttpsParts& parts, std::uint64_t now) {
  if (!material) co_return base::fail("INVALID_CERTIFICATE", 400);
  const auto id = acme::renewal_certificate_id(material->certificate);
  if (!id) co_return base::fail("INVALID_CERTIFICATE", 400);
  KORVEL_CO_TRY_AWAIT(acme::Session account,
                      co_await acme_load_or_create_account(parts, std::nullopt));
  KORVEL_CO_TRY_AWAIT_MAP(const auto info, co_await account.renewal_info(*id),
                          acme::map_acme_error);
  co_return apply_renewal_window(info, renew_at, ari_check_at, now);
}

}  // namespace korvel::server::https
