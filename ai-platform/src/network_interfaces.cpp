/*
 * Lists the host's IPv4 and IPv6 addresses with their interface, netmask, prefix length, broadcast
 * address and status. It walks the list from getifaddrs, which holds one element per address, so
 * an interface with two addresses gives two entries. address_of converts the raw socket addresses
 * and drops those that begin with fe80.
 */
#include "korvel/platform/network_interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>
#include <memory>

#include "korvel/base/utf8.hpp"

namespace korvel::platform {
namespace {

namespace ip = boost::asio::ip;

bool is_fe80(const ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  return bytes[0] == 0xfe && bytes[1] == 0x80;
}

// The address of `family`, or none for another family, a missing one or an fe80: one.
std::optional<ip::address> address_of(const sockaddr* raw, int family) {
  // Covers the null pointers getifaddrs leaves for a missing netmask or broadcast address.
  if (raw == nullptr || raw->sa_family != family) return std::nullopt;
  if (family == AF_INET) {
    sockaddr_in in{};
    // Copied into a properly typed local instead of read through a cast pointer. The address bytes
    // are already in network order, which is the order bytes_type expects.
    std::memcpy(&in, raw, sizeof in);
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return ip::address(ip::address_v4(bytes));
  }
  sockaddr_in6 in6{};
  std::memcpy(&in6, raw, sizeof in6);
  ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
  ip::address_v6 v6(bytes);
  if (is_fe80(v6)) return std::nullopt;
  return ip::address(v6);
}

std::uint8_t prefix_of(const ip::address& mask) {
  int bits = 0;
  if (mask.is_v4()) {
    for (auto byte : mask.to_v4().to_bytes())
      bits += std::popcount(byte);
  } else {
    for (auto byte : mask.to_v6().to_bytes())
      bits += std::popcount(byte);
  }
  return static_cast<std::uint8_t>(bits);
}

std::string text_name(const char* raw) {
  // Building a string_view from a null pointer is undefined, so a missing name is made an empty
  // one.
  return base::decode_utf8_lossy(raw == nullptr ? std::string_view() : std::string_view(raw));
}

}  // namespace

IoResult<std::vector<NetworkInterface>> list_network_interfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::unexpected(IoError::last());
  // Owns the list from here on, so it is freed on each way out, exceptions included.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

  std::vector<NetworkInterface> entries;
  for (const ifaddrs* element = raw; element != nullptr; element = element->ifa_next) {
    if (element->ifa_addr == nullptr) continue;
    const int family = element->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    auto ip_address = address_of(element->ifa_addr, family);
    if (!ip_address) continue;

    NetworkInterface entry;
    entry.name = text_name(element->ifa_name);
    // Zero means the lookup by name failed, as when the interface has gone since the list was
    // made; the entry's index is then left unset.
    if (unsigned index = if_nametoindex(element->ifa_name); index != 0) entry.index = index;
    entry.address.ip = *ip_address;
    auto mask = address_of(element->ifa_netmask, family);
    // A missing mask becomes the all-zero address, which gives a prefix length of 0.
    entry.address.netmask = mask ? *mask
                                 : (family == AF_INET ? ip::address(ip::address_v4::any())
                                                      : ip::address(ip::address_v6::any()));
    entry.address.prefix_length = prefix_of(entry.address.netmask);
    // The broadcast pointer shares its storage with the peer address of a point-to-point link, so
    // the flag must be tested before it is read as a broadcast address.
    if ((element->ifa_flags & IFF_BROADCAST) != 0) {
      entry.address.broadcast = address_of(element->ifa_broadaddr, family);
    }
    // Without the running flag the status is reported as unknown, not as down.
    entry.status =
        (element->ifa_flags & IFF_RUNNING) != 0 ? InterfaceStatus::up : InterfaceStatus::unknown;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace korvel::platform
