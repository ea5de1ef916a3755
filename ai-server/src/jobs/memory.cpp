/*
 * Estimates in bytes the memory taken by JSON values and by the job table. A recursive walk sizes
 * one value, and job_reservation applies it to a request and its target. The two table estimates
 * share one sum and differ in whether finished jobs count. Sums saturate, because a wrapped total
 * would look small and pass a limit check.
 */
#include "korvel/server/jobs/memory.hpp"

#include <algorithm>
#include <limits>

#include "korvel/base/saturating.hpp"

namespace korvel::server::jobs {
namespace {

using base::json::JsonValue;

constexpr std::uint64_t kValueCost = 72;
constexpr std::uint64_t kMemberCost = 64;
constexpr std::uint64_t kBaseCost = 24 * 1024 * 1024;

}  // namespace

// Every value costs 72 bytes plus its content. The object {"a":"xy"} gives 72 for itself, 1 + 64
// for the key and 72 + 2 for the string, 211 in all.
std::uint64_t value_size(const JsonValue& value) {
  std::uint64_t size = kValueCost;
  switch (value.type()) {
    case JsonValue::value_t::string:
      return base::saturating_add(size, value.get_ref<const std::string&>().size());
    case JsonValue::value_t::array:
      for (const JsonValue& element : value.get_ref<const JsonValue::array_t&>())
        size = base::saturating_add(size, value_size(element));
      return size;
    case JsonValue::value_t::object:
      for (const auto& [key, member] : value.get_ref<const JsonValue::object_t&>())
        size = base::saturating_add(
            base::saturating_add(size, base::saturating_add(key.size(), kMemberCost)),
            value_size(member));
      return size;
    default:
      return size;
  }
}

std::uint64_t job_reservation(const JsonValue& request, const targets::ExecutionTarget& target) {
  return base::saturating_add(value_size(request), value_size(base::json::to_json_value(target)));
}

namespace {

std::uint64_t estimate(const JobTable& jobs, std::optional<std::uint64_t> new_reservation,
                       std::span<const std::size_t> leaving, bool finished_count) {
  // A job about to be admitted counts as one more record and can be the largest.
  std::uint64_t count = new_reservation ? 1 : 0;
  std::uint64_t total = new_reservation.value_or(0);
  std::uint64_t largest = new_reservation.value_or(0);
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const Job& job = jobs[k];
    const bool active = is_active(job.metadata.status);
    if (!active && !finished_count) continue;
    // The entries of leaving are table indexes, so they must come from this same table, unchanged
    // since.
    if (std::ranges::find(leaving, k) != leaving.end()) continue;
    ++count;
    total = base::saturating_add(total, job.reserved_bytes);
    if (active) largest = std::max(largest, job.reserved_bytes);
  }
  total = base::saturating_add(total, base::saturating_mul(count, job_record_bytes));
  total = base::saturating_add(total, kBaseCost);
  // The largest active reservation is added four more times on top of its share in the total. One
  // active job reserving 1000 bytes gives 1000 + job_record_bytes + 25165824 + 4000.
  return base::saturating_add(total, base::saturating_mul(4, largest));
}

}  // namespace

std::uint64_t memory_estimate(const JobTable& jobs, std::optional<std::uint64_t> new_reservation,
                              std::span<const std::size_t> leaving) {
  return estimate(jobs, new_reservation, leaving, true);
}

std::uint64_t active_memory_estimate(const JobTable& jobs,
                                     std::optional<std::uint64_t> new_reservation,
                                     std::span<const std::size_t> leaving) {
  return estimate(jobs, new_reservation, leaving, false);
}

}  // namespace korvel::server::jobs
