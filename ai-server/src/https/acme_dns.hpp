// The DNS-01 side of an issuance: publishing the challenge's TXT record and removing what an
// attempt left at the provider (the record named by `tls/dns-pending.json`).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/server/tls/config.hpp"

namespace korvel::server::https {

boost::asio::awaitable<base::Result<void>> publish_challenge_record(const state::AppState& state,
                                                                    const tls::DnsConfig& dns,
                                                                    const std::string& name,
                                                                    const std::string& value);

boost::asio::awaitable<base::Result<void>> cleanup_challenge_records(const state::AppState& state);

}  // namespace korvel::server::https
