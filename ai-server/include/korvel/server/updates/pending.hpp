// The server's record of an update in progress, `updates/pending.json`: which operation
// follows the update, which updater transaction it is, and whether draining for it has
// begun. The file holds this record or the literal null (no update pending; written when an
// update ends). Open record: unknown keys are skipped. Plain value; the functions are pure
// and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/json.hpp"

namespace korvel::server::updates {

struct Pending {
  std::string operation;
  std::string transaction;
  bool maintenance = false;
  std::uint64_t drain_started = 0;  // whole seconds since the Unix epoch; 0 until draining

  friend bool operator==(const Pending&, const Pending&) = default;
};

// The file's bytes: none for `null`, else the record.
base::json::JsonResult<std::optional<Pending>> parse_pending_update_json(std::string_view bytes);
// The file's pretty form; `null` when no update is pending.
std::string serialize_pending_update(const std::optional<Pending>& pending);
// The record as a value (the `pending` member of the updates answer).
base::json::JsonValue pending_update_to_value(const Pending& pending);

}  // namespace korvel::server::updates

template <>
struct korvel::base::json::Record<korvel::server::updates::Pending> {
  using P = korvel::server::updates::Pending;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      required("operation", &P::operation), required("transaction", &P::transaction),
      required("maintenance", &P::maintenance), required("drain_started", &P::drain_started));
};
