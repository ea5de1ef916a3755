/*
 * Connects the control commands to the journal, the staging task and the firewall reconcile.
 * JournalActions mostly forwards to the Journal it owns, dropping returned values the interface
 * does not expose. Locking is split: lock_journal hands the caller a hold, and
 * write_active_transaction takes no lock itself, so the hold must be obtained first and kept
 * across the write.
 */
#include "control_actions.hpp"

#include <utility>

#include "service/network_reconcile.hpp"

namespace korvel::updater {
namespace {

// Owns the lock behind the JournalHold interface, so destroying the object through its virtual
// destructor gives the lock up.
class HeldJournal final : public JournalHold {
 public:
  explicit HeldJournal(StateLock lock) : lock_(std::move(lock)) {}

 private:
  StateLock lock_;
};

}  // namespace

JournalActions::JournalActions(Journal journal, StagingOptions staging)
    : journal_(std::move(journal)), staging_(std::move(staging)) {}

base::Result<std::optional<Transaction>> JournalActions::read_active_transaction() {
  return journal_.read_active_transaction();
}

base::Result<std::unique_ptr<JournalHold>> JournalActions::lock_journal() {
  StateLock lock = KORVEL_TRY(journal_.lock(kJournalLock));
  return std::make_unique<HeldJournal>(std::move(lock));
}

base::Result<void> JournalActions::write_active_transaction(const Transaction& transaction) {
  return journal_.write_active_transaction(transaction);
}

// `id` is taken by value because the task may outlive the request that started it.
boost::asio::awaitable<void> JournalActions::stage_release(std::string id) {
  // A named value: GCC 12 destroys a braced temporary in a co_await expression twice.
  StagingParts parts{journal_, staging_, nullptr};
  // The qualifier selects the free function; the bare name would find this member.
  co_await updater::stage_release(std::move(parts), std::move(id));
}

base::Result<Transaction> JournalActions::cancel_transaction(std::string_view id) {
  return journal_.cancel_transaction(id);
}

base::Result<Transaction> JournalActions::begin_apply(std::string_view id) {
  return journal_.begin_apply(id);
}

base::Result<void> JournalActions::record_worker_pid(std::string_view id, std::uint32_t pid) {
  KORVEL_TRY(journal_.record_worker_pid(id, pid));
  return {};
}

base::Result<void> JournalActions::mark_transaction_failed(std::string_view id,
                                                           std::string_view code) {
  KORVEL_TRY(journal_.mark_transaction_failed(id, code));
  return {};
}

// `config` is held by reference across the suspension, so the caller must keep it alive until the
// awaited result arrives.
boost::asio::awaitable<base::Result<void>> JournalActions::reconcile_network(const Config& config) {
  NetworkReconcilePaths paths;
  paths.state_directory = journal_.state_directory();
  co_return co_await updater::reconcile_network(config, std::move(paths));
}

}  // namespace korvel::updater
