// The fixed rules by which answers build lists out of the server's tables: the operation
// listing, the telemetry minutes that fall into a window, and the set of address texts (the
// job routes' lists are in jobs/listings.hpp). Each reads its input and builds a new
// list without changing it; no I/O. Callers hold the lock of the table they pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/core_state/operation.hpp"
#include "korvel/server/telemetry/resource_history.hpp"

namespace korvel::server::state {

// The address set takes at most this many addresses.
inline constexpr std::size_t address_text_limit = 32;

// Every operation in ascending order of its id.
base::json::JsonValue operation_listing(const core_state::Operations& operations);

// The completed minutes that overlap the window: `from` < at + 60 and at <= `to`, in order.
std::vector<const telemetry::Minute*> minutes_in_window(const std::deque<telemetry::Minute>& points,
                                                        std::uint64_t from, std::uint64_t to);

// The text forms (RFC 5952 for IPv6) of at most the first 32 addresses, in byte order without
// repeats.
std::set<std::string> address_texts(std::span<const boost::asio::ip::address> addresses);

}  // namespace korvel::server::state
