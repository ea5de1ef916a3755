// `resource-history.json`: the stored per-minute history of resource use. `Stored` holds a
// schema version and the completed minutes oldest first; each `Minute` maps series names
// (in byte order) to an `Aggregate`. All three records are closed with every field
// required; the reader checks types and widths only, not versions, order or sums. The file
// is written in the compact form. Plain values; the functions are pure and may run on any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>

#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"

namespace korvel::server::telemetry {

// One series within one minute.
struct Aggregate {
  double sum = 0.0;
  double max = 0.0;
  std::uint32_t samples = 0;
  std::uint64_t first_at = 0;
  std::uint64_t last_at = 0;

  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};

struct Minute {
  std::uint64_t at = 0;  // the minute's start, seconds since the Unix epoch
  std::map<std::string, Aggregate> metrics;

  friend bool operator==(const Minute&, const Minute&) = default;
};

struct Stored {
  std::uint8_t schema_version = 0;
  std::deque<Minute> points;  // in file order

  friend bool operator==(const Stored&, const Stored&) = default;
};

// The history file is read through this many bytes at most: one more than the largest
// file the server writes or loads, so an over-long file is refused rather than cut.
inline constexpr std::size_t resource_history_read_limit = 8388609;

// `resource-history.json` from an open file; closes the file.
base::json::JsonResult<Stored> read_resource_history_json(base::UniqueFd fd);

}  // namespace korvel::server::telemetry

template <>
struct korvel::base::json::Record<korvel::server::telemetry::Aggregate> {
  using C = korvel::server::telemetry::Aggregate;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("sum", &C::sum), required("max", &C::max), required("samples", &C::samples),
      required("first_at", &C::first_at), required("last_at", &C::last_at));
};

template <>
struct korvel::base::json::Record<korvel::server::telemetry::Minute> {
  using C = korvel::server::telemetry::Minute;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("at", &C::at), required("metrics", &C::metrics));
};

template <>
struct korvel::base::json::Record<korvel::server::telemetry::Stored> {
  using C = korvel::server::telemetry::Stored;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(required("schema_version", &C::schema_version),
                                                 required("points", &C::points));
};
