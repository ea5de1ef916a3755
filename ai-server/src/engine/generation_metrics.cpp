/*
 * Measures how fast an engine is working by polling its "/slots" endpoint and comparing
 * consecutive readings. start_generation_metrics opens a new numbered measurement in
 * engines.generation and spawns the poller, which turns each reply into a sample, derives a rate
 * against the sample before it and publishes the result under the lock. The returned guard ends
 * the measurement when it is destroyed. Poller and guard both compare their own number with the
 * published one, so leftovers of an older measurement cannot overwrite a newer one.
 */
#include "korvel/server/engine/generation_metrics.hpp"

#include <cmath>

#include "korvel/server/engine/engine_requests.hpp"
#include "korvel/server/telemetry/telemetry.hpp"

namespace korvel::server::engine {
namespace {

namespace asio = boost::asio;
using base::json::JsonValue;
using Clock = std::chrono::steady_clock;

std::optional<std::uint64_t> counter(const JsonValue& object, std::string_view key) {
  const JsonValue* value = base::json::find_member(object, key);
  return value ? base::json::non_negative_integer(*value) : std::nullopt;
}

// The new sample of a reading, without a time when it is unusable.
SlotSample sample_of(const JsonValue& reading, Clock::time_point now) {
  SlotSample unusable;
  // Exactly one slot is accepted, because a sample holds a single task and count.
  if (!reading.is_array() || reading.size() != 1) return unusable;
  const JsonValue& slot = reading.front();
  const JsonValue* processing = base::json::find_member(slot, "is_processing");
  if (processing == nullptr || !processing->is_boolean() || !processing->get<bool>())
    return unusable;
  const JsonValue* next_token = base::json::find_member(slot, "next_token");
  // next_token may be an object or an array wrapping one; an array of another length becomes null
  // and is refused below.
  if (next_token != nullptr && next_token->is_array())
    next_token = next_token->size() == 1 ? &next_token->front() : nullptr;
  if (next_token == nullptr || !next_token->is_object()) return unusable;
  const auto decoded = counter(*next_token, "n_decoded");
  if (!decoded) return unusable;
  SlotSample sample;
  // With n_decoded 0 and 128 prompt tokens processed the sample is prompt_processing at 128; with
  // n_decoded 5 it is generation at 5.
  if (*decoded > 0) {
    const JsonValue* more = base::json::find_member(*next_token, "has_next_token");
    if (more == nullptr || !more->is_boolean() || !more->get<bool>()) return unusable;
    sample.phase = "generation";
    sample.count = *decoded;
  } else {
    const auto processed = counter(slot, "n_prompt_tokens_processed");
    if (!processed || *processed == 0) return unusable;
    sample.phase = "prompt_processing";
    sample.count = *processed;
  }
  const auto task = counter(slot, "id_task");
  if (!task) return unusable;
  sample.id_task = *task;
  // Set last, once the checks have passed: a filled time is what marks a sample as usable.
  sample.at = now;
  return sample;
}

// One poll of "/slots": the reply document, or none for any failure.
asio::awaitable<std::optional<JsonValue>> poll_slots(Engines& engines,
                                                     const std::string& base_url,
                                                     const std::string& api_key) {
  EngineCall call{boost::beast::http::verb::get, "/slots", std::nullopt, generation_poll_limit};
  auto answer = co_await engine_request(engines, base_url, api_key, std::move(call));
  if (!answer || answer->status() < 200 || answer->status() > 299) co_return std::nullopt;
  auto reading = co_await read_bounded_reply(*answer, slots_reply_limit);
  if (!reading) co_return std::nullopt;
  co_return std::move(*reading);
}

// The strings are taken by value because the coroutine outlives the call that spawns it; engines
// is a reference and must outlive the coroutine.
asio::awaitable<void> generation_metrics_poller(Engines& engines, std::string base_url,
                                                std::string api_key, std::uint64_t measurement) {
  const base::Clock& clock = engines.clock;
  SlotSample sample;
  Clock::time_point tick = clock.monotonic_now();
  for (;;) {
    co_await clock.sleep_until(tick);
    const auto reading = co_await poll_slots(engines, base_url, api_key);
    const Clock::time_point now = clock.monotonic_now();
    const SlotProgress progress = read_slot_progress(sample, reading ? &*reading : nullptr, now);
    {
      auto published = engines.generation.lock();
      // Checked after the awaits and under the lock, since the measurement may have ended or been
      // replaced while the poll was in flight.
      if (published->measurement != measurement || !published->active) co_return;
      published->has_rate = progress.usable;
      published->rate = progress.rate;
      published->phase = progress.usable ? std::optional(sample.phase) : std::nullopt;
      published->updated_at = progress.usable ? std::optional(now) : std::nullopt;
      if (published->phase) {
        // Taken while the generation lock is held, so code that needs both must keep this order or
        // risk a deadlock.
        auto history = engines.telemetry.lock();
        telemetry::update_running_samples(
            *history, base::unix_now(clock),
            *published->phase == "generation" ? "engine_generation" : "engine_prompt_processing",
            progress.rate);
      }
    }
    // A poll that took longer skips the ticks it missed.
    tick += generation_poll_period;
    // The integer division counts whole missed periods. With a period of 2 s, a tick at 12 and now
    // at 17, it adds 2 * 2 + 2 and lands on 18, still on the original grid and strictly after now.
    if (tick <= now)
      tick +=
          (now - tick) / generation_poll_period * generation_poll_period + generation_poll_period;
  }
}

}  // namespace

SlotProgress read_slot_progress(SlotSample& sample, const JsonValue* reading,
                                Clock::time_point now) {
  if (reading == nullptr) {
    sample.at.reset();
    return {};
  }
  SlotSample fresh = sample_of(*reading, now);
  SlotProgress progress;
  // A rate needs two usable samples of the same task and phase, a count that did not fall and time
  // that moved on. Going from 40 to 100 in 2 s gives 30 per second; an unchanged count is a valid
  // rate of 0.
  if (sample.at && fresh.at && sample.id_task == fresh.id_task && sample.phase == fresh.phase &&
      fresh.count >= sample.count && now > *sample.at) {
    const double seconds = std::chrono::duration<double>(now - *sample.at).count();
    const double rate = static_cast<double>(fresh.count - sample.count) / seconds;
    if (std::isfinite(rate)) progress = {true, rate};
  }
  // Stored even when unusable: its empty time then makes the next good reading a fresh baseline
  // instead of bridging the gap.
  sample = std::move(fresh);
  return progress;
}

GenerationGuard::GenerationGuard(Engines& engines, std::unique_ptr<base::TaskSet> poller,
                                 std::uint64_t measurement)
    : engines_(&engines), poller_(std::move(poller)), measurement_(measurement) {}

// Nulling the source's engines_ turns its destructor into a no-op, so the measurement ends once.
GenerationGuard::GenerationGuard(GenerationGuard&& other) noexcept
    : engines_(std::exchange(other.engines_, nullptr)),
      poller_(std::move(other.poller_)),
      measurement_(other.measurement_) {}

GenerationGuard::~GenerationGuard() {
  if (engines_ == nullptr) return;
  if (poller_) poller_->abort();
  auto published = engines_->generation.lock();
  if (published->measurement != measurement_) return;
  published->active = false;
  published->has_rate = false;
  published->phase.reset();
  published->updated_at.reset();
}

GenerationGuard start_generation_metrics(const asio::any_io_executor& executor,
                                         Engines& engines, std::string base_url,
                                         std::string api_key) {
  std::uint64_t measurement = 0;
  {
    // Marked active before the poller is spawned, since a poller that finds the measurement
    // inactive exits for good.
    auto published = engines.generation.lock();
    measurement = ++published->measurement;
    published->active = true;
    published->has_rate = false;
    published->phase.reset();
    published->updated_at.reset();
  }
  auto poller = std::make_unique<base::TaskSet>(executor);
  poller->spawn(
      generation_metrics_poller(engines, std::move(base_url), std::move(api_key), measurement));
  return GenerationGuard(engines, std::move(poller), measurement);
}

}  // namespace korvel::server::engine
