// What the control commands act on beyond the request itself: the journal in the state
// directory, the staging task and the network reconcile. This is where the broker plugs in
// the journal, staging and reconcile it owns; the request handler (control_request.hpp) fixes
// the order of checks around these calls and every code that reaches the peer.
//
// `JournalActions` is the broker's: the journal of its state directory and the staging of
// releases into its cache, and the network reconcile over the firewall state of the same
// directory (service/network_reconcile.hpp).
//
// Threads: the handler calls the synchronous members on the service's thread, one connection
// at a time; they may block it. `stage_release` runs as a task of its own on the runtime,
// beside later connections.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/updater/config.hpp"
#include "korvel/updater/transaction.hpp"
#include "service/journal.hpp"
#include "service/staging.hpp"

namespace korvel::updater {

// A held `journal.lock`; released when the object goes.
class JournalHold {
 public:
  virtual ~JournalHold() = default;
};

class ControlActions {
 public:
  virtual ~ControlActions() = default;

  // The transaction of `active.json`, or none; read without `journal.lock`.
  virtual base::Result<std::optional<Transaction>> read_active_transaction() = 0;
  // Takes `journal.lock` ("UPDATE_IN_PROGRESS" when another holder keeps it past the
  // retries, "UPDATE_JOURNAL_FAILED").
  virtual base::Result<std::unique_ptr<JournalHold>> lock_journal() = 0;
  // Replaces `active.json`; called with the journal held. "UPDATE_JOURNAL_FAILED".
  virtual base::Result<void> write_active_transaction(const Transaction& transaction) = 0;
  // The staging of the transaction `id`, which it reads from the journal and in which it
  // records its own progress and end. Aborted at its next suspension point by `cancel` or a
  // later `stage`; nobody waits for its end.
  virtual boost::asio::awaitable<void> stage_release(std::string id) = 0;
  // The journal transitions, each under `journal.lock`: "downloading" or "ready" to
  // "cancelled"; "ready" to "applying"; `worker_pid`; "failed" with `code`.
  virtual base::Result<Transaction> cancel_transaction(std::string_view id) = 0;
  virtual base::Result<Transaction> begin_apply(std::string_view id) = 0;
  virtual base::Result<void> record_worker_pid(std::string_view id, std::uint32_t pid) = 0;
  virtual base::Result<void> mark_transaction_failed(std::string_view id,
                                                     std::string_view code) = 0;
  // Brings the managed firewall rules in step with the server's network settings.
  virtual boost::asio::awaitable<base::Result<void>> reconcile_network(const Config& config) = 0;
};

class JournalActions final : public ControlActions {
 public:
  explicit JournalActions(Journal journal, StagingOptions staging = {});

  base::Result<std::optional<Transaction>> read_active_transaction() override;
  base::Result<std::unique_ptr<JournalHold>> lock_journal() override;
  base::Result<void> write_active_transaction(const Transaction& transaction) override;
  boost::asio::awaitable<void> stage_release(std::string id) override;
  base::Result<Transaction> cancel_transaction(std::string_view id) override;
  base::Result<Transaction> begin_apply(std::string_view id) override;
  base::Result<void> record_worker_pid(std::string_view id, std::uint32_t pid) override;
  base::Result<void> mark_transaction_failed(std::string_view id, std::string_view code) override;
  boost::asio::awaitable<base::Result<void>> reconcile_network(const Config& config) override;

 private:
  Journal journal_;
  StagingOptions staging_;
};

}  // namespace korvel::updater
