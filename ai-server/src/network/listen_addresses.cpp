#include "korvel/server/network/listen_addresses.hpp"

#include <boost/asio/io_context.hpp>

#include "korvel/base/http/server.hpp"

namespace korvel::server::network {

std::vector<boost::asio::ip::address> listen_addresses(core::Access access) {
  namespace ip = boost::asio::ip;
  if (access == core::Access::local) {
    return {ip::make_address("127.0.0.1"), ip::make_address("::1")};
  }
  return {ip::make_address("0.0.0.0"), ip::make_address("::")};
}

base::Result<void> probe_listen(core::Access access, std::uint16_t port) {
  // A private context: the socket only lives for the bind and is never waited on.
  boost::asio::io_context io;
  auto bound = base::http::bind_listener(io.get_executor(), listen_addresses(access).front(), port);
  if (!bound) return base::fail("PORT_UNAVAILABLE", 409);
  return {};
}

}  // namespace korvel::server::network
