// A long-running administration operation (installation, storage change, TLS work, update,
// calibration) and `operations.json`, the map from operation id to operation. The record
// is open (unknown keys are skipped); `kind`, `status` and `phase` are free text to the
// reader, and a kind or status of no known spelling is kept as read. Plain value: copies are
// independent; the functions are pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/json.hpp"

namespace korvel::server::core_state {

enum class OperationKind { install, storage, tls, update, calibration };
enum class OperationStatus { running, completed, failed, cancelled };

struct Operation {
  std::string id;
  base::json::OpenEnum<OperationKind> kind;
  std::string target;
  base::json::OpenEnum<OperationStatus> status;
  std::string phase;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;
  std::uint64_t created_at = 0;
  bool cancelled = false;
  std::optional<base::json::JsonValue> result;
  // Progress reached before the current phase began; kept in memory only (0 when read).
  std::uint64_t bytes_base = 0;

  friend bool operator==(const Operation&, const Operation&) = default;
};

// `operations.json`: keys in byte order; a key repeated in the file keeps its later record.
using Operations = std::map<std::string, Operation>;

base::json::JsonResult<Operations> parse_operations_json(std::string_view bytes);

// Completed, failed or cancelled.
bool is_finished(const Operation& operation);

// The operation as kept after a restart: one that is not of kind "update" and not
// finished becomes "failed" with "SERVER_RESTARTED"; everything
// else stays. Update operations are finished by the update coordination instead.
Operation fail_interrupted_operations(Operation operation);

}  // namespace korvel::server::core_state

template <>
struct korvel::base::json::Enum<korvel::server::core_state::OperationKind> {
  static constexpr std::array spellings{"install", "storage", "tls", "update", "calibration"};
};

template <>
struct korvel::base::json::Enum<korvel::server::core_state::OperationStatus> {
  static constexpr std::array spellings{"running", "completed", "failed", "cancelled"};
};

// The array form may stop after `created_at`: `cancelled` then reads false, `result` none.
template <>
struct korvel::base::json::Record<korvel::server::core_state::Operation> {
  using O = korvel::server::core_state::Operation;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      required("id", &O::id), required("kind", &O::kind), required("target", &O::target),
      required("status", &O::status), required("phase", &O::phase), required("bytes", &O::bytes),
      required("total", &O::total), optional("error", &O::error),
      required("created_at", &O::created_at), defaulted("cancelled", &O::cancelled, false),
      optional_defaulted("result", &O::result));
};
