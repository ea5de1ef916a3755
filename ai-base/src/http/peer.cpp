/*
 * Recognises loopback peers: IPv4 by a first byte of 127, IPv6 by ::1.
 */
#include "korvel/base/http/peer.hpp"

namespace korvel::base::http {

bool is_loopback(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
  return peer.to_v6().is_loopback();
}

}  // namespace korvel::base::http
