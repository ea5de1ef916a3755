// The update transaction: how far one update has come. The updater keeps it in its journal
// and sends a copy in its replies; the server reads that copy. A closed record of sixteen
// fields; `rollback_installed` and `rollback_restored` read false when absent, `error` and
// `worker_pid` are optional, every other field is required. `phase` is free text here.
// Plain value: copies are independent; the functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/json.hpp"

namespace korvel::updater {

struct Transaction {
  std::string id;
  std::string previous_version;
  std::string version;
  std::string channel;
  std::string phase;
  std::optional<std::string> error;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t health_timeout_seconds = 0;
  bool install_started = false;
  bool rollback_attempted = false;
  bool rollback_installed = false;
  bool rollback_restored = false;
  std::optional<std::uint32_t> worker_pid;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// A whole document holding one transaction (the journal's content).
base::json::JsonResult<Transaction> parse_transaction_json(std::string_view bytes);
// The compact form: every key in declaration order, null for an absent value.
std::string serialize_transaction(const Transaction& transaction);

}  // namespace korvel::updater

template <>
struct korvel::base::json::Record<korvel::updater::Transaction> {
  using T = korvel::updater::Transaction;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("previous_version", &T::previous_version),
      required("version", &T::version), required("channel", &T::channel),
      required("phase", &T::phase), optional("error", &T::error), required("bytes", &T::bytes),
      required("total", &T::total), required("created_at", &T::created_at),
      required("updated_at", &T::updated_at),
      required("health_timeout_seconds", &T::health_timeout_seconds),
      required("install_started", &T::install_started),
      required("rollback_attempted", &T::rollback_attempted),
      defaulted("rollback_installed", &T::rollback_installed, false),
      defaulted("rollback_restored", &T::rollback_restored, false),
      optional("worker_pid", &T::worker_pid));
};
