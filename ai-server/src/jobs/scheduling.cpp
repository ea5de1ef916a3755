#include "korvel/server/jobs/scheduling.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace korvel::server::jobs {
namespace {

constexpr JobPriority kInteractive = JobPriority::interactive;
constexpr JobPriority kBackground = JobPriority::background;

}  // namespace

std::optional<std::size_t> select_next_job(SchedulerState& scheduler, const JobTable& jobs,
                                           std::uint64_t now) {
  std::vector<std::size_t> queued;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (jobs[k].metadata.status == JobStatus::queued) queued.push_back(k);
  }
  if (queued.empty()) return std::nullopt;

  const auto priority = [&](std::size_t k) { return jobs[k].priority; };
  const auto owner = [&](std::size_t k) -> std::string_view { return jobs[k].metadata.owner; };

  // The first of the smallest creation times.
  const std::size_t oldest = *std::ranges::min_element(
      queued, {}, [&](std::size_t k) { return jobs[k].metadata.created_at; });
  const std::uint64_t created = jobs[oldest].metadata.created_at;
  const std::uint64_t wait = now > created ? now - created : 0;
  const bool any_interactive =
      std::ranges::any_of(queued, [&](std::size_t k) { return priority(k) == kInteractive; });
  const bool background_due =
      scheduler.interactive_streak >= interactive_picks_before_background &&
      std::ranges::any_of(queued, [&](std::size_t k) { return priority(k) == kBackground; });

  JobPriority served = kBackground;
  if (any_interactive) {
    if (background_due) {
      served = kBackground;
    } else if (wait < aging_seconds) {
      served = kInteractive;
    } else {
      served = priority(oldest);
    }
  }

  // The ring keeps the owners that still have queued work, newcomers joining at the end.
  auto& ring = scheduler.owners;
  std::erase_if(ring, [&](const std::string& name) {
    return std::ranges::none_of(queued, [&](std::size_t k) { return owner(k) == name; });
  });
  for (const std::size_t k : queued) {
    if (std::ranges::find(ring, owner(k)) == ring.end()) ring.emplace_back(owner(k));
  }

  const auto candidate_of = [&](std::string_view name) -> std::optional<std::size_t> {
    for (const std::size_t k : queued) {
      if (priority(k) == served && owner(k) == name) return k;
    }
    return std::nullopt;
  };
  for (auto it = ring.begin(); it != ring.end(); ++it) {
    const std::optional<std::size_t> chosen = candidate_of(*it);
    if (!chosen) continue;
    std::string name = std::move(*it);
    ring.erase(it);
    ring.push_back(std::move(name));
    const std::uint32_t streak = scheduler.interactive_streak;
    scheduler.interactive_streak = served != kInteractive ? 0
                                   : streak == UINT32_MAX ? streak
                                                          : streak + 1;
    return chosen;
  }
  // Not reached while every queued job has one of the two priorities.
  return std::nullopt;
}

}  // namespace korvel::server::jobs
