#include "acme_dns.hpp"

namespace korvel::server::https {

// No DNS provider is reached yet: a record cannot be published, and none is ever pending.

boost::asio::awaitable<base::Result<void>> publish_challenge_record(const state::AppState&,
                                                                    const tls::DnsConfig&,
                                                                    const std::string&,
                                                                    const std::string&) {
  co_return base::fail("DNS_API_UNAVAILABLE", 503);
}

boost::asio::awaitable<base::Result<void>> cleanup_challenge_records(const state::AppState&) {
  co_return base::Result<void>();
}

}  // namespace korvel::server::https
