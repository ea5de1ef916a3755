/*
 * Builds two JSON lists for replies: the installed models in the OpenAI list shape, and views of
 * the jobs in the table. Both functions read what they are handed and take no lock, so the caller
 * must hold the queue's lock while job_listing runs.
 */
#include "korvel/server/jobs/listings.hpp"

#include <algorithm>

#include "korvel/server/jobs/views.hpp"

namespace korvel::server::jobs {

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

JsonValue job_listing(const JobTable& jobs, std::uint64_t now, std::uint64_t retention) {
  JsonValue views = JsonValue::array();
  const std::size_t shown = std::min(jobs.size(), job_listing_limit);
  // Runs backwards from the table's end: with 3 jobs, k = 0, 1, 2 reads indexes 2, 1, 0.
  for (std::size_t k = 0; k < shown; ++k)
    views.push_back(job_view(jobs[jobs.size() - 1 - k], now, retention));
  return views;
}

}  // namespace korvel::server::jobs
