// Where the HTTP listeners of an access mode are bound, and whether they could be bound now.
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "korvel/base/error.hpp"
#include "korvel/core/settings.hpp"

namespace korvel::server::network {

// IPv4 first, then IPv6: the loopback addresses for "local", the wildcards for "network".
std::vector<boost::asio::ip::address> listen_addresses(core::Access access);

// Binds and closes at once the listeners of `access` on `port`: none when the IPv4 one can be
// had (IPv6 may be missing on a machine and is served without), "PORT_UNAVAILABLE" 409 when
// it cannot. A port free now can still be taken before the listeners move to it.
base::Result<void> probe_listen(core::Access access, std::uint16_t port);

}  // namespace korvel::server::network
