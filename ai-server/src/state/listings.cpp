/*
 * Turns stored operations, telemetry minutes and network addresses into the forms that listings
 * use.
 */
#include "korvel/server/state/listings.hpp"

#include <algorithm>

namespace korvel::server::state {

using base::json::JsonValue;

JsonValue operation_listing(const core_state::Operations& operations) {
  JsonValue list = JsonValue::array();
  for (const auto& [id, operation] : operations)
    list.push_back(base::json::to_json_value(operation));
  return list;
}

// The pointers lead into points, so they hold only as long as those elements stay in the deque.
std::vector<const telemetry::Minute*> minutes_in_window(const std::deque<telemetry::Minute>& points,
                                                        std::uint64_t from, std::uint64_t to) {
  std::vector<const telemetry::Minute*> inside;
  for (const telemetry::Minute& minute : points) {
    // A minute at 120 ends at 180: a window from 179 includes it, one from 180 does not. Near the
    // maximum the end is capped, as the sum would wrap.
    const std::uint64_t end = minute.at > UINT64_MAX - 60 ? UINT64_MAX : minute.at + 60;
    if (from < end && minute.at <= to) inside.push_back(&minute);
  }
  return inside;
}

std::set<std::string> address_texts(std::span<const boost::asio::ip::address> addresses) {
  std::set<std::string> texts;
  // The limit applies before duplicates collapse, so the set can hold fewer texts.
  for (const auto& address : addresses.first(std::min(addresses.size(), address_text_limit)))
    texts.insert(address.to_string());
  return texts;
}

}  // namespace korvel::server::state
