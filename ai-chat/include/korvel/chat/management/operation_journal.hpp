// The operation journal: the installations and calibrations the management started, one JSON
// array of `Operation` records in the history database's meta value "server_operations". It
// has no other writer: a change is a load, a change in memory and a save of the whole list,
// made while the caller holds the backend's journal lock. Listing reads without the lock.
// Blocking (the store); any thread.
//
// Codes: INVALID_OPERATION_JOURNAL (a stored text over 524,288 bytes or of more than 128
// entries), INVALID_DATA (a stored text that is not a journal; a record that cannot be
// written), and the store's codes. A journal that fails to load stays stored as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/chat/store/chat_store.hpp"

namespace korvel::chat::management {

inline constexpr std::string_view kJournalMetaKey = "server_operations";
inline constexpr std::size_t kMaxJournalEntries = 128;
inline constexpr std::size_t kMaxJournalBytes = 524288;
inline constexpr std::size_t kMaxActiveOperations = 16;

struct Operation {
  std::string reference;
  std::string connection_id;
  std::string origin;
  std::string kind;  // "install" or "calibration"
  std::string target;
  std::optional<std::string> operation_id;
  std::string status;
  std::uint64_t created_at = 0;  // ms since the Unix epoch
  std::optional<std::string> error;
  base::json::JsonValue parameters;
};

// False exactly for "failed", "rejected", "completed" and "cancelled".
bool is_active_status(std::string_view status);

Result<std::vector<Operation>> load_operation_journal(store::ChatStore& store);
// Checks no limit: the callers keep them.
Result<void> save_operation_journal(store::ChatStore& store, const std::vector<Operation>& journal);

// The ten keys in order, absent ids and errors as null.
Result<base::json::JsonValue> operation_to_json(const Operation& operation);

// The stored form of a journal; INVALID_DATA when it cannot be written.
Result<std::string> journal_to_text(const std::vector<Operation>& journal);
Result<std::vector<Operation>> journal_from_text(std::string_view text);

}  // namespace korvel::chat::management

template <>
struct korvel::base::json::Record<korvel::chat::management::Operation> {
  using O = korvel::chat::management::Operation;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool positional = false;
  static constexpr auto fields = std::make_tuple(
      required("reference", &O::reference), required("connection_id", &O::connection_id),
      required("origin", &O::origin), required("kind", &O::kind), required("target", &O::target),
      optional("operation_id", &O::operation_id), required("status", &O::status),
      required("created_at", &O::created_at), optional("error", &O::error),
      required("parameters", &O::parameters));
};
