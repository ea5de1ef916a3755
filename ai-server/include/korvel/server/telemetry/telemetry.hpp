// The server's rolling 24-hour history of resource use at one-minute resolution: the running
// `Telemetry` state (the minute in progress, the completed minutes, the persistence error),
// the folding of hardware samples and engine rates into per-minute aggregates, its loading
// from and saving to `resource-history.json`, and the answer of GET /api/v1/hardware/history.
//
// Series: `cpu_percent`, `system_memory_bytes`, "device.{id}.percent", "device.{id}.memory_bytes",
// "device.{id}.shared_memory_bytes" (first 16 accelerators), `engine_prompt_processing` and
// `engine_generation`. Bounds: 64 series per minute, names of 256 bytes, 4096 samples per
// aggregate, values 0 to 1e15, 1439 completed minutes, a file of 8388608 bytes.
//
// `Telemetry` is a plain value; the application state keeps one behind its own lock, taken
// only for the in-memory functions here. Loading and saving touch the disk and run on the
// blocking pool, saving on a copy of the points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/telemetry/resource_history.hpp"

namespace korvel::server::telemetry {

inline constexpr std::uint64_t collection_seconds = 5;
inline constexpr std::uint64_t aggregation_seconds = 60;
inline constexpr std::uint64_t retention_seconds = 86400;
inline constexpr std::size_t resource_history_limit_bytes = 8388608;
inline constexpr std::size_t stored_point_limit = 1440;
inline constexpr std::size_t series_limit = 64;
inline constexpr std::size_t series_name_limit = 256;
inline constexpr std::uint32_t aggregate_sample_limit = 4096;
inline constexpr double sample_value_limit = 1e15;
inline constexpr std::string_view resource_history_file = "resource-history.json";
inline constexpr std::string_view resource_history_unavailable = "RESOURCE_HISTORY_UNAVAILABLE";

struct Telemetry {
  std::optional<Minute> current;                // the minute in progress
  std::optional<std::uint64_t> last_sample_at;  // "sampled_at" of the last sample taken in
  std::deque<Minute> points;                    // completed minutes, oldest first
  std::optional<std::string> error;             // resource_history_unavailable or none

  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};

// The history in `data_dir` with retention applied at `now`. Never fails: a missing file
// gives an empty history, any other unreadable or refused file an empty history with the
// error set (the file stays until the next save replaces it).
Telemetry load_resource_history(const std::filesystem::path& data_dir, std::uint64_t now);

// Takes in one hardware snapshot ("sampled_at", "cpu_usage_percent", "used_memory_bytes",
// "accelerators"). A sample without a non-negative integer "sampled_at", or with the same one
// as the previous sample, is ignored.
void record_resource_sample(Telemetry& telemetry, const base::json::JsonValue& sample);

// Folds one value of one series at `time`; a refused value leaves the state unchanged.
void update_running_samples(Telemetry& telemetry, std::uint64_t time, std::string_view name,
                            std::optional<double> value);

// Moves to the minute of `time` (closing the minute in progress) and applies retention.
// False, changing nothing, when `time` lies in an earlier minute than the one in progress.
bool advance_telemetry_minute(Telemetry& telemetry, std::uint64_t time);

// The completed minutes in the stored form.
Stored stored_history(const Telemetry& telemetry);

// Replaces `resource-history.json` with the compact form of `stored`: "RESOURCE_HISTORY_LIMIT"
// 503 when that is longer than 8388608 bytes (nothing written), a storage error otherwise.
base::Result<void> save_resource_history(const std::filesystem::path& data_dir,
                                         const Stored& stored);

// Whether a minute read from the file may be loaded.
bool is_valid_stored_minute(const Minute& minute);

// The answer of GET /api/v1/hardware/history at `now`.
base::json::JsonValue resource_history_body(const Telemetry& telemetry, std::uint64_t now);
base::json::JsonValue telemetry_aggregate_json(const Aggregate& aggregate);
base::json::JsonValue minute_point_json(const Minute& minute, bool partial);

}  // namespace korvel::server::telemetry
