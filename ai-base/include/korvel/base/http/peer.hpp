// What the server may conclude from the address of the other end of a connection. Pure
// functions; any thread may call them.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace korvel::base::http {

// 127.0.0.0/8 or ::1. An IPv4 address in IPv6 form (::ffff:127.0.0.1) is not loopback here:
// a client on this machine connects with the plain address.
bool is_loopback(const boost::asio::ip::address& peer);

}  // namespace korvel::base::http
