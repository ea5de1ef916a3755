// The machine's interface addresses, one entry per address, in the order the system lists
// them. IPv6 addresses that begin fe80: count as no address (an element with one is left
// out; such a mask or broadcast reads as missing). Plain values; the function may run on any
// thread and blocks only briefly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "korvel/platform/io_error.hpp"

namespace korvel::platform {

enum class InterfaceStatus : std::uint8_t { up, unknown };

struct InterfaceAddress {
  boost::asio::ip::address ip;
  boost::asio::ip::address netmask;  // all zeros when the system gives none
  std::uint8_t prefix_length = 0;    // bits set in the mask, wherever they stand
  std::optional<boost::asio::ip::address> broadcast;
};

struct NetworkInterface {
  std::string name;  // invalid UTF-8 replaced by U+FFFD
  std::optional<std::uint32_t> index;
  InterfaceAddress address;
  InterfaceStatus status = InterfaceStatus::unknown;
};

IoResult<std::vector<NetworkInterface>> list_network_interfaces();

}  // namespace korvel::platform
