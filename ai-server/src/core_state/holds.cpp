/*
 * Raises the maintenance or storage-busy flag in the core records and ties its clearing to a Hold
 * object. Moving a Hold passes that duty on, so one owner clears the flag.
 */
#include "korvel/server/core_state/holds.hpp"

#include <mutex>
#include <utility>

namespace korvel::server::core_state {
namespace {

bool& flag_of(CoreState& records, Hold::Flag flag) {
  return flag == Hold::Flag::maintenance ? records.maintenance : records.storage_busy;
}

}  // namespace

Hold::Hold(Hold&& other) noexcept
    : main_(std::exchange(other.main_, nullptr)), flag_(other.flag_), wake_(other.wake_) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The flag held so far is cleared first; overwriting the pointer would leave it raised.
    release();
    main_ = std::exchange(other.main_, nullptr);
    flag_ = other.flag_;
    wake_ = other.wake_;
  }
  return *this;
}

void Hold::release() {
  // Emptying the pointer first makes a second release do nothing.
  CoreLock* main = std::exchange(main_, nullptr);
  if (main == nullptr) return;
  if (flag_ == Flag::storage_busy) {
    // The catalog refresh writes installed manifests under the change order while storage is
    // not busy: the flag clears in the same order.
    std::lock_guard order(main->change_order());
    flag_of(*main->lock(), flag_) = false;
  } else {
    flag_of(*main->lock(), flag_) = false;
  }
  if (wake_ != nullptr) wake_->notify();
}

// The caller must already hold the main lock, as the flag is written through its records.
Hold hold_flag(CoreLock& main, CoreState& records, Hold::Flag flag, base::Notifier* wake) {
  flag_of(records, flag) = true;
  return Hold(main, flag, wake);
}

Hold hold_maintenance(CoreLock& main, base::Notifier* wake) {
  auto records = main.lock();
  return hold_flag(main, *records, Hold::Flag::maintenance, wake);
}

}  // namespace korvel::server::core_state
