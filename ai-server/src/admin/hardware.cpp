/*
 * Answers the admin requests for the machine's hardware, the current generation speed and the
 * resource history. The hardware answer starts from a snapshot taken on the blocking pool, to
 * which the resident state and a model recommendation are added. The other two wait for no pool:
 * they read shared state under its lock and use the current time.
 */
#include "korvel/server/admin/hardware.hpp"

#include <cmath>

#include "korvel/base/blocking.hpp"
#include "korvel/server/hardware/classification.hpp"

namespace korvel::server::admin {
namespace {

using base::json::JsonValue;

constexpr auto generation_freshness = std::chrono::seconds(2);

// An absent key and a value that is not a non-negative integer both read as 0, so the
// classification gets a number whatever the snapshot holds.
std::uint64_t unsigned_or_zero(const JsonValue& sample, const char* key) {
  const auto found = sample.find(key);
  if (found == sample.end()) return 0;
  return base::json::non_negative_integer(*found).value_or(0);
}

// Only the exact string "complete" counts; an entry that is absent or of another type reads as
// incomplete.
bool gpu_discovery_complete(const JsonValue& sample) {
  const auto discovery = sample.find("discovery");
  if (discovery == sample.end() || !discovery->is_object()) return false;
  const auto gpu = discovery->find("gpu");
  return gpu != discovery->end() && gpu->is_string() &&
         gpu->get_ref<const std::string&>() == "complete";
}

}  // namespace

boost::asio::awaitable<base::Result<JsonValue>> hardware(const AdminCall& call) {
  const state::AppState& state = call.parts;
  std::optional<JsonValue> taken;
  try {
    taken = co_await base::run_blocking(base::blocking_pool(), state->hardware_snapshot);
  } catch (const std::exception&) {
  }
  // The optional is still empty when the snapshot threw, so an exception and a result that is not
  // an object end in the same error.
  if (!taken || !taken->is_object()) co_return base::fail("STORAGE_UNAVAILABLE", 500);
  JsonValue snapshot = std::move(*taken);
  snapshot["runtime"] = *state->engines.resident.lock();

  // Looked up after "runtime" is added and used before "model_recommendation" is, because adding a
  // key may invalidate iterators into the object.
  const auto accelerators = snapshot.find("accelerators");
  const auto recommendation = hardware::classify_hardware(
      accelerators == snapshot.end() ? nullptr : &*accelerators, gpu_discovery_complete(snapshot),
      unsigned_or_zero(snapshot, "memory_bytes"),
      unsigned_or_zero(snapshot, "available_memory_bytes"));
  snapshot["model_recommendation"] = hardware::gpu_tier_to_value(recommendation);
  co_return snapshot;
}

JsonValue generation_body(const engine::GenerationSample& sample,
                          std::chrono::steady_clock::time_point now) {
  // A clock reading before the update counts as fresh.
  const bool fresh = sample.active && sample.updated_at &&
                     (now < *sample.updated_at || now - *sample.updated_at < generation_freshness);
  // A sample updated 1.9 seconds ago still counts, one updated exactly 2 seconds ago does not, and
  // then both fields are null.
  const bool measured = fresh && sample.has_rate;
  JsonValue body = JsonValue::object();
  // JSON has no form for NaN or infinity, so such a rate becomes null while the phase may still be
  // shown.
  body["tokens_per_second"] =
      measured && std::isfinite(sample.rate) ? JsonValue(sample.rate) : JsonValue(nullptr);
  body["phase"] = measured && sample.phase ? JsonValue(*sample.phase) : JsonValue(nullptr);
  return body;
}

base::Result<JsonValue> generation(const AdminCall& call) {
  const state::AppState& state = call.parts;
  // Read before the sample is locked, so an update landing in between can carry a later time than
  // this one.
  const auto now = state->clock.monotonic_now();
  return generation_body(*state->engines.generation.lock(), now);
}

base::Result<JsonValue> resourceHistory(const AdminCall& call) {
  const state::AppState& state = call.parts;
  auto telemetry = state->telemetry.lock();
  return telemetry::resource_history_body(*telemetry, base::unix_now(state->clock));
}

}  // namespace korvel::server::admin
