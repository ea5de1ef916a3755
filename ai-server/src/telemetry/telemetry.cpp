/*
 * Folds resource samples into per-minute aggregates, keeps a bounded window of closed minutes, and
 * turns them into a stored file and a JSON view. A sample enters through record_resource_sample,
 * which hands single values to update_running_samples; that one rolls the running minute forward
 * with advance_telemetry_minute before adding. Closed minutes sit in `points`, oldest first, while
 * the minute still filling sits in `current`. Loading checks the whole file and then trims it by
 * age; saving covers closed minutes and refuses text over the size that loading accepts.
 */
#include "korvel/server/telemetry/telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "korvel/base/saturating.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::telemetry {
namespace {

using base::json::JsonValue;

constexpr std::size_t accelerator_limit = 16;

// Rounds down to the start of the aggregation step; with a 60 second step, 125 gives 120.
std::uint64_t minute_of(std::uint64_t time) {
  return time - time % aggregation_seconds;
}

// The end of the minute that starts at `at`, saturating at the largest time.
std::uint64_t end_of(std::uint64_t at) {
  return base::saturating_add(at, aggregation_seconds);
}

// Drops the points outside the retention window at `time`, then the oldest beyond 1439.
void apply_retention(std::deque<Minute>& points, std::uint64_t time) {
  // Clamped at zero, because the unsigned subtraction would wrap for a clock value below the
  // retention length.
  const std::uint64_t cutoff = minute_of(time >= retention_seconds ? time - retention_seconds : 0);
  std::erase_if(points, [&](const Minute& point) {
    // The minute that holds the cutoff goes too, as does one that has not ended by `time`; the
    // latter clears points left ahead of a clock that moved back.
    return !(cutoff < point.at && end_of(point.at) <= time);
  });
  // Stopping one below the limit leaves room for the next closed minute. Popping from the front
  // relies on oldest-first order.
  while (points.size() >= stored_point_limit)
    points.pop_front();
}

// A JSON number as a double; none for anything else.
std::optional<double> number_of(const JsonValue& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// The value of `key` in `object` as a double, when it is a number.
std::optional<double> member_number(const JsonValue& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return number_of(*found);
}

std::optional<std::uint64_t> sample_time(const JsonValue& sample) {
  const auto found = sample.find("sampled_at");
  if (found == sample.end()) return std::nullopt;
  return base::json::non_negative_integer(*found);
}

// Strictly rising, so a repeated minute fails; an empty or single-entry history passes.
bool rising(const std::deque<Minute>& points) {
  for (std::size_t i = 1; i < points.size(); ++i)
    if (points[i].at <= points[i - 1].at) return false;
  return true;
}

// The stored history when the file holds an acceptable one; none otherwise.
std::optional<std::deque<Minute>> read_history_file(const std::filesystem::path& path) {
  base::UniqueFd fd(
      platform::retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  struct stat info {};
  // The size is taken from the open descriptor, so it belongs to the same file that is parsed
  // next, and an oversized one is refused before parsing.
  if (::fstat(fd.get(), &info) != 0 ||
      static_cast<std::uint64_t>(info.st_size) > resource_history_limit_bytes)
    return std::nullopt;
  auto stored = read_resource_history_json(std::move(fd));
  if (!stored || stored->schema_version != 1 || stored->points.size() > stored_point_limit ||
      !rising(stored->points))
    return std::nullopt;
  // One bad minute rejects the whole file rather than leaving a history with gaps.
  for (const Minute& minute : stored->points)
    if (!is_valid_stored_minute(minute)) return std::nullopt;
  return std::move(stored->points);
}

}  // namespace

Telemetry load_resource_history(const std::filesystem::path& data_dir, std::uint64_t now) {
  const auto path = data_dir / resource_history_file;
  Telemetry telemetry;
  if (auto points = read_history_file(path)) {
    telemetry.points = std::move(*points);
    apply_retention(telemetry.points, now);
    return telemetry;
  }
  struct stat info {};
  // A file that does not exist is a normal first start and sets no error. lstat does not follow
  // links, so a dangling link counts as present and is reported.
  if (!(::lstat(path.c_str(), &info) != 0 && errno == ENOENT))
    telemetry.error = std::string(resource_history_unavailable);
  return telemetry;
}

// Makes the minute of `time` the current one and closes its predecessor. Returns false for a time
// before the current minute, since that minute may already be closed; the caller then drops the
// value. On success, the closed points end at or before `time`, so they stay older than `current`.
bool advance_telemetry_minute(Telemetry& telemetry, std::uint64_t time) {
  const std::uint64_t minute = minute_of(time);
  if (telemetry.current && minute < telemetry.current->at) return false;
  if (!telemetry.current || minute != telemetry.current->at) {
    // A minute that received no values is dropped instead of stored as an empty point.
    if (telemetry.current && !telemetry.current->metrics.empty())
      telemetry.points.push_back(std::move(*telemetry.current));
    telemetry.current = Minute{minute, {}};
  }
  apply_retention(telemetry.points, time);
  return true;
}

void update_running_samples(Telemetry& telemetry, std::uint64_t time, std::string_view name,
                            std::optional<double> value) {
  // Checked before the minute advances, so an unusable value changes nothing. NaN and infinity
  // must stay out, because one of them would spoil the running sum for the rest of the minute.
  if (name.size() > series_name_limit || !value || !std::isfinite(*value) || *value < 0.0 ||
      *value > sample_value_limit)
    return;
  if (!advance_telemetry_minute(telemetry, time)) return;
  auto& metrics = telemetry.current->metrics;
  const auto found = metrics.find(std::string(name));
  if (found != metrics.end()) {
    Aggregate& aggregate = found->second;
    // A full aggregate ignores the sample entirely, so sum, maximum, count and times keep
    // describing the same set.
    if (aggregate.samples >= aggregate_sample_limit) return;
    aggregate.sum += *value;
    aggregate.max = std::max(aggregate.max, *value);
    aggregate.samples += 1;
    // Samples may arrive out of order within a minute, hence max and min instead of plain
    // assignment.
    aggregate.last_at = std::max(aggregate.last_at, time);
    aggregate.first_at = std::min(aggregate.first_at, time);
    return;
  }
  // The cap stops new names; series already in this minute keep updating above.
  if (metrics.size() >= series_limit) return;
  // Negative zero is folded as zero.
  const double folded = *value == 0.0 ? 0.0 : *value;
  metrics.emplace(std::string(name), Aggregate{folded, folded, 1, time, time});
}

void record_resource_sample(Telemetry& telemetry, const JsonValue& sample) {
  if (!sample.is_object()) return;
  const auto time = sample_time(sample);
  // A sample read twice in a row carries the same time and must not be counted twice.
  if (!time || telemetry.last_sample_at == time) return;
  telemetry.last_sample_at = time;
  update_running_samples(telemetry, *time, "cpu_percent",
                         member_number(sample, "cpu_usage_percent"));
  update_running_samples(telemetry, *time, "system_memory_bytes",
                         member_number(sample, "used_memory_bytes"));
  const auto accelerators = sample.find("accelerators");
  if (accelerators == sample.end() || !accelerators->is_array()) return;
  std::size_t looked_at = 0;
  for (const JsonValue& accelerator : *accelerators) {
    // Malformed entries count towards the cap as well, which bounds the work for a long array: the
    // 17th element ends the loop.
    if (looked_at++ == accelerator_limit) break;
    if (!accelerator.is_object()) continue;
    const auto id = accelerator.find("id");
    if (id == accelerator.end() || !id->is_string()) continue;
    // The id becomes part of the series name, so id "0" yields "device.0.percent". An overlong
    // name is refused by update_running_samples.
    const std::string prefix = "device." + id->get<std::string>() + ".";
    update_running_samples(telemetry, *time, prefix + "percent",
                           member_number(accelerator, "utilization_percent"));
    update_running_samples(telemetry, *time, prefix + "memory_bytes",
                           member_number(accelerator, "used_memory_bytes"));
    update_running_samples(telemetry, *time, prefix + "shared_memory_bytes",
                           member_number(accelerator, "used_shared_memory_bytes"));
  }
}

// The running minute is left out, so its values are not in the file until it closes. Version 1 is
// what read_history_file expects.
Stored stored_history(const Telemetry& telemetry) {
  return Stored{1, telemetry.points};
}

base::Result<void> save_resource_history(const std::filesystem::path& data_dir,
                                         const Stored& stored) {
  std::string text = base::json::write_json_compact(stored);
  // Checked before writing, so an oversized history leaves the existing file untouched instead of
  // replacing it with one the loader would refuse.
  if (text.size() > resource_history_limit_bytes) return base::fail("RESOURCE_HISTORY_LIMIT", 503);
  return storage::write_record_bytes(data_dir, resource_history_file, std::move(text));
}

bool is_valid_stored_minute(const Minute& minute) {
  if (minute.at % aggregation_seconds != 0 ||
      minute.at > std::numeric_limits<std::uint64_t>::max() - aggregation_seconds ||
      minute.metrics.size() > series_limit)
    return false;
  for (const auto& [name, aggregate] : minute.metrics) {
    if (name.size() > series_name_limit || aggregate.samples < 1 ||
        aggregate.samples > aggregate_sample_limit || !std::isfinite(aggregate.sum) ||
        aggregate.sum < 0.0 || aggregate.sum > aggregate.samples * sample_value_limit ||
        !std::isfinite(aggregate.max) || aggregate.max < 0.0 ||
        aggregate.max > sample_value_limit || aggregate.first_at < minute.at ||
        aggregate.last_at >= minute.at + aggregation_seconds ||
        aggregate.last_at < aggregate.first_at)
      return false;
  }
  return true;
}

JsonValue telemetry_aggregate_json(const Aggregate& aggregate) {
  JsonValue view = JsonValue::object();
  view["average"] = base::json::float_value(aggregate.sum / aggregate.samples);
  view["maximum"] = base::json::float_value(aggregate.max);
  view["samples"] = aggregate.samples;
  view["first_at"] = aggregate.first_at;
  view["last_at"] = aggregate.last_at;
  return view;
}

JsonValue minute_point_json(const Minute& minute, bool partial) {
  JsonValue metrics = JsonValue::object();
  for (const auto& [name, aggregate] : minute.metrics)
    metrics[name] = telemetry_aggregate_json(aggregate);
  JsonValue point = JsonValue::object();
  point["at"] = minute.at;
  point["partial"] = partial;
  point["metrics"] = std::move(metrics);
  return point;
}

JsonValue resource_history_body(const Telemetry& telemetry, std::uint64_t now) {
  // The window starts at zero while the clock is still below the retention length.
  const std::uint64_t from = now >= retention_seconds ? now - retention_seconds : 0;
  // A minute belongs to the window when it overlaps it.
  const auto in_window = [&](const Minute& minute) {
    // With 60 second minutes and `from` at 90, the minute at 60 ends at 120 and is kept, while the
    // one at 0 ends at 60 and is left out.
    return from < end_of(minute.at) && minute.at <= now;
  };
  JsonValue points = JsonValue::array();
  for (const Minute& minute : telemetry.points)
    if (in_window(minute)) points.push_back(minute_point_json(minute, false));
  // The running minute goes last, which keeps the points in time order, and is marked partial
  // because its figures can still change.
  if (telemetry.current && !telemetry.current->metrics.empty() && in_window(*telemetry.current))
    points.push_back(minute_point_json(*telemetry.current, true));

  JsonValue body = JsonValue::object();
  body["from"] = from;
  body["to"] = now;
  body["collection_seconds"] = collection_seconds;
  body["aggregation_seconds"] = aggregation_seconds;
  body["retention_seconds"] = retention_seconds;
  body["storage_limit_bytes"] = static_cast<std::uint64_t>(resource_history_limit_bytes);
  body["engine_collection"] = "native_active_samples";
  body["error"] = telemetry.error ? JsonValue(*telemetry.error) : JsonValue(nullptr);
  body["points"] = std::move(points);
  return body;
}

}  // namespace korvel::server::telemetry
