#include "control_actions.hpp"

namespace korvel::updater {
namespace {

constexpr std::string_view kUnavailable = "UPDATER_MODE_UNAVAILABLE";

}  // namespace

base::Result<std::optional<Transaction>> UnavailableActions::read_active_transaction() {
  return base::fail(kUnavailable);
}

base::Result<std::unique_ptr<JournalHold>> UnavailableActions::lock_journal() {
  return base::fail(kUnavailable);
}

base::Result<void> UnavailableActions::write_active_transaction(const Transaction&) {
  return base::fail(kUnavailable);
}

boost::asio::awaitable<void> UnavailableActions::stage_release(std::string) {
  co_return;
}

base::Result<Transaction> UnavailableActions::cancel_transaction(std::string_view) {
  return base::fail(kUnavailable);
}

base::Result<Transaction> UnavailableActions::begin_apply(std::string_view) {
  return base::fail(kUnavailable);
}

base::Result<void> UnavailableActions::record_worker_pid(std::string_view, std::uint32_t) {
  return base::fail(kUnavailable);
}

base::Result<void> UnavailableActions::mark_transaction_failed(std::string_view, std::string_view) {
  return base::fail(kUnavailable);
}

boost::asio::awaitable<base::Result<void>> UnavailableActions::reconcile_network(const Config&) {
  co_return base::fail("UPDATER_NOT_INSTALLED");
}

}  // namespace korvel::updater
