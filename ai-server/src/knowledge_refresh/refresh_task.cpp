#include "korvel/server/knowledge_refresh/refresh_task.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/server/knowledge_refresh/cache_load.hpp"
#include "korvel/server/knowledge_refresh/model_refresh.hpp"

namespace korvel::server::knowledge_refresh {

namespace asio = boost::asio;

RefreshDurations refresh_durations() {
  RefreshDurations durations;
#ifdef KORVEL_TEST_HOOKS
  if (const char* text = std::getenv("KORVEL_TEST_KNOWLEDGE_REFRESH_SECONDS")) {
    unsigned seconds = 0;
    const auto [end, error] = std::from_chars(text, text + std::strlen(text), seconds);
    if (error == std::errc() && *end == '\0' && seconds > 0) {
      durations.interval = std::chrono::seconds(seconds);
      durations.first_backoff = std::min(durations.first_backoff, durations.interval);
    }
  }
#endif
  return durations;
}

std::chrono::seconds RefreshBackoff::after_pass(bool succeeded) {
  if (succeeded) {
    delay_ = durations_.first_backoff;
    return durations_.interval;
  }
  const auto wait = delay_;
  delay_ = std::min(delay_ * 2, durations_.interval);
  return wait;
}

asio::awaitable<bool> refresh_pass(const RefreshParts& parts) {
  core_state::CoreLock& core = parts.jobs->core();
  std::vector<catalog::Offer> offers;
  {
    const auto records = core.read();
    for (const catalog::Offer& offer : records->installed)
      if (is_knowledge_eligible(offer)) offers.push_back(offer);
  }
  bool succeeded = true;
  for (const catalog::Offer& offer : offers) {
    const base::Result<void> refreshed = co_await verify_capability_document(parts, offer);
    if (refreshed) continue;
    succeeded = false;
    const std::string code = refreshed.error().code;
    {
      auto records = core.lock();
      if (const auto found = records->knowledge.find(offer.id); found != records->knowledge.end()) {
        found->second.freshness = "unknown";
        found->second.refresh_error = code;
      }
    }
    // Named: see KORVEL_CO_TRY_AWAIT's rules in base/error.hpp.
    const auto log = [&] {
      storage::write_diagnostic_log(*parts.diagnostics, "capability_refresh_failed", offer.id,
                                    std::nullopt, code);
      return true;
    };
    co_await base::run_blocking(base::blocking_pool(), log);
  }
  co_return succeeded;
}

asio::awaitable<void> refresh_loop(std::function<asio::awaitable<bool>()> pass,
                                   const base::Clock& clock, base::Notifier& signal,
                                   base::CancellationToken stop, RefreshDurations durations) {
  using namespace asio::experimental::awaitable_operators;
  RefreshBackoff backoff(durations);
  while (!stop.is_cancelled()) {
    const bool succeeded = co_await pass();
    const auto wait = backoff.after_pass(succeeded);
    const auto woke = co_await (stop.wait() || signal.wait() || clock.wait_for(wait));
    if (woke.index() == 0) co_return;
  }
}

asio::awaitable<void> capability_refresh_task(RefreshParts parts, base::CancellationToken stop,
                                              RefreshDurations durations) {
  core_state::CoreLock& core = parts.jobs->core();
  std::function<asio::awaitable<bool>()> pass = [parts]() -> asio::awaitable<bool> {
    co_return co_await refresh_pass(parts);
  };
  co_await refresh_loop(std::move(pass), core.clock(), core.installed_signal(), std::move(stop),
                        durations);
}

}  // namespace korvel::server::knowledge_refresh
