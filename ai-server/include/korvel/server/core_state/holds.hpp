// The two hold flags of the core record and their one writer. `maintenance`: no job is
// admitted or picked (an update in maintenance, a running calibration). `storage_busy`:
// component storage is being moved or recovered. A `Hold` sets its flag when it is taken and
// clears it when it is released or destroyed, then wakes the notifier it was given (the job
// runner), so a hold cannot outlive the work that took it. There is at most one hold of each
// flag at a time: whoever takes one has found the flag clear under the same hold of the main
// lock (a taking that finds it set fails the program's contract, not the request).
//
// Threads: any. `hold_maintenance(main, records)` and `hold_storage(main, records)` run under
// the main lock that the caller holds (`records` is what its guard gives); the other form takes
// it. Releasing takes the main lock (for the storage hold the record change order first, as a
// record change does): never release a hold while holding the main lock.
#pragma once

#include "korvel/base/async/notifier.hpp"
#include "korvel/server/core_state/core_state.hpp"

namespace korvel::server::core_state {

class Hold {
 public:
  enum class Flag { maintenance, storage_busy };

  Hold() = default;  // holds nothing
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { release(); }

  explicit operator bool() const { return main_ != nullptr; }
  // Clears the flag now and wakes the notifier; a released or empty hold does nothing.
  void release();

 private:
  friend Hold hold_flag(CoreLock&, CoreState&, Flag, base::Notifier*);
  Hold(CoreLock& main, Flag flag, base::Notifier* wake) : main_(&main), flag_(flag), wake_(wake) {}

  CoreLock* main_ = nullptr;
  Flag flag_ = Flag::maintenance;
  base::Notifier* wake_ = nullptr;
};

// Sets the flag under the caller's hold of the main lock.
Hold hold_flag(CoreLock& main, CoreState& records, Hold::Flag flag, base::Notifier* wake);

inline Hold hold_maintenance(CoreLock& main, CoreState& records, base::Notifier* wake = nullptr) {
  return hold_flag(main, records, Hold::Flag::maintenance, wake);
}
inline Hold hold_storage(CoreLock& main, CoreState& records, base::Notifier* wake = nullptr) {
  return hold_flag(main, records, Hold::Flag::storage_busy, wake);
}
// Takes the main lock for the setting (start-up).
Hold hold_maintenance(CoreLock& main, base::Notifier* wake = nullptr);

}  // namespace korvel::server::core_state
