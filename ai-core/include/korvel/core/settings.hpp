// The operator's configuration of the server (`settings.json`, the settings answers and
// the body of a settings change): a closed record of 19 fields in a fixed order. The
// reader checks types, widths, spellings and presence only; value ranges are the
// validation's. Plain value: copies are independent; the functions are pure and may run
// on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"

namespace korvel::core {

// Who may connect: only this machine, or other machines too.
enum class Access : std::uint8_t { local, network };

struct Settings {
  std::uint64_t update_drain_timeout_seconds = 900;
  std::uint64_t update_health_timeout_seconds = 120;
  bool update_prereleases = false;
  bool diagnostic_logs = false;
  std::uint64_t revision = 0;
  std::string name;
  Access access = Access::local;
  std::uint16_t port = 0;
  std::optional<std::string> default_model;
  std::uint64_t result_retention_seconds = 0;
  std::uint64_t metadata_retention_seconds = 0;
  std::size_t max_queue = 0;
  std::size_t max_per_client = 0;
  std::size_t max_memory_bytes = 0;
  std::uint64_t request_timeout_seconds = 0;
  std::uint64_t queue_timeout_seconds = 0;
  std::uint64_t idle_timeout_seconds = 0;
  bool require_client_keys = false;
  std::vector<std::string> allowed_hosts;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// `settings.json` held in memory.
base::json::JsonResult<Settings> parse_settings_json(std::string_view bytes);
// `settings.json` from an open file, reading at most `limit` bytes; closes the file.
base::json::JsonResult<Settings> read_settings_json(base::UniqueFd fd, std::size_t limit);
// The record as a value, with the 19 keys in order (default_model null when none).
base::json::JsonValue settings_to_value(const Settings& settings);

}  // namespace korvel::core

template <>
struct korvel::base::json::Enum<korvel::core::Access> {
  static constexpr std::array spellings{"local", "network"};
};

template <>
struct korvel::base::json::Record<korvel::core::Settings> {
  using S = korvel::core::Settings;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      defaulted("update_drain_timeout_seconds", &S::update_drain_timeout_seconds,
                std::uint64_t{900}),
      defaulted("update_health_timeout_seconds", &S::update_health_timeout_seconds,
                std::uint64_t{120}),
      defaulted("update_prereleases", &S::update_prereleases, false),
      defaulted("diagnostic_logs", &S::diagnostic_logs, false), required("revision", &S::revision),
      required("name", &S::name), required("access", &S::access), required("port", &S::port),
      optional("default_model", &S::default_model),
      required("result_retention_seconds", &S::result_retention_seconds),
      required("metadata_retention_seconds", &S::metadata_retention_seconds),
      required("max_queue", &S::max_queue), required("max_per_client", &S::max_per_client),
      required("max_memory_bytes", &S::max_memory_bytes),
      required("request_timeout_seconds", &S::request_timeout_seconds),
      required("queue_timeout_seconds", &S::queue_timeout_seconds),
      required("idle_timeout_seconds", &S::idle_timeout_seconds),
      required("require_client_keys", &S::require_client_keys),
      required("allowed_hosts", &S::allowed_hosts));
};
