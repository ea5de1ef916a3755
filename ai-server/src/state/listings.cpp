#include "korvel/server/state/listings.hpp"

#include <algorithm>

#include "korvel/server/jobs/views.hpp"

namespace korvel::server::state {

using base::json::JsonValue;

JsonValue openai_models(std::span<const catalog::Offer> installed) {
  JsonValue data = JsonValue::array();
  for (const catalog::Offer& offer : installed) {
    if (offer.kind != catalog::OfferKind::model) continue;
    JsonValue entry = JsonValue::object();
    entry["id"] = offer.id;
    entry["object"] = "model";
    entry["created"] = 0;
    entry["owned_by"] = "local";
    data.push_back(std::move(entry));
  }
  JsonValue answer = JsonValue::object();
  answer["object"] = "list";
  answer["data"] = std::move(data);
  return answer;
}

JsonValue job_listing(const jobs::JobTable& jobs, std::uint64_t now, std::uint64_t retention) {
  JsonValue views = JsonValue::array();
  const std::size_t shown = std::min(jobs.size(), job_listing_limit);
  for (std::size_t k = 0; k < shown; ++k)
    views.push_back(jobs::job_view(jobs[jobs.size() - 1 - k], now, retention));
  return views;
}

JsonValue operation_listing(const core_state::Operations& operations) {
  JsonValue list = JsonValue::array();
  for (const auto& [id, operation] : operations)
    list.push_back(base::json::to_json_value(operation));
  return list;
}

std::vector<const telemetry::Minute*> minutes_in_window(const std::deque<telemetry::Minute>& points,
                                                        std::uint64_t from, std::uint64_t to) {
  std::vector<const telemetry::Minute*> inside;
  for (const telemetry::Minute& minute : points) {
    const std::uint64_t end = minute.at > UINT64_MAX - 60 ? UINT64_MAX : minute.at + 60;
    if (from < end && minute.at <= to) inside.push_back(&minute);
  }
  return inside;
}

std::set<std::string> address_texts(std::span<const boost::asio::ip::address> addresses) {
  std::set<std::string> texts;
  for (const auto& address : addresses.first(std::min(addresses.size(), address_text_limit)))
    texts.insert(address.to_string());
  return texts;
}

}  // namespace korvel::server::state
