// The job queue: the job table and the pick order's state (`JobTable`, `SchedulerState`),
// which this module owns and the main lock guards beside the core record; the one writer of
// `jobs.json`; the job runner's wake-up; and the adapters of the interfaces above this module.
//
// Threads: any thread. `lock()` holds the main lock for as long as its `Held` lives, with the
// core record readable and the table writable (`lock_for_change()` also lets the core record
// change, for the hold flags); hold it only for in-memory work, never across a suspension
// point or a disk sync.
//
// Writes: whoever changes a job's stored record, or the table's membership, says so through
// `Held::changed`, which numbers the change; `stored(number)` then waits, outside the lock,
// until a write covering that change is on disk, and answers only then. Writes of the table
// run one at a time, each covering every change numbered before its contents were taken, so
// a later write is never replaced by an earlier one, and the changes that arrive while one is
// under way are all covered by the next single write: one disk sync serves them together.
// A write that fails is answered to every waiter it covered, with its storage error. Unless it
// covered only admissions' new jobs (which admission takes out again), it also prints
// "JOB_PERSIST_FAILED" on standard error and fires the server's shutdown signal: the table in
// memory is ahead of the file, and a restart could not account for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/async/change_signal.hpp"
#include "korvel/base/async/notifier.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/jobs/job_table.hpp"
#include "korvel/server/jobs/submission.hpp"

namespace korvel::server::jobs {

// The table, the pick order's state and the numbering of the table's changes: what the main
// lock guards for the job queue.
struct TableState {
  JobTable table;
  SchedulerState scheduler;
  std::uint64_t changes = 0;     // changes numbered so far
  std::uint64_t last_plain = 0;  // the last change that was not an admission's new job
};

// What a holder of the main lock may do with the job table.
class TableAccess {
 public:
  explicit TableAccess(TableState& table) : table_(&table) {}
  JobTable& jobs() const;
  SchedulerState& scheduler() const;
  // `job`'s stored record changed: its stored text is made again at the next write, and its
  // followers are told. The number of the change.
  std::uint64_t changed(Job& job) const;
  // The table changed as a whole (jobs taken out or put back).
  std::uint64_t changed() const;
  // A new job was appended by admission, which takes it out again should its write fail (and
  // what admission changed to make room for it).
  std::uint64_t appended() const;

 private:
  std::uint64_t number(bool plain) const;

  TableState* table_;
};

class JobQueue {
 public:
  // The main lock, held, with the table beside the core record it guards.
  template <class Guard>
  class BasicHeld : public TableAccess {
   public:
    BasicHeld(JobQueue& queue, Guard core) : TableAccess(queue.table_), core_(std::move(core)) {}
    auto& records() const { return *core_; }

   private:
    Guard core_;
  };
  using Held = BasicHeld<core_state::CoreLock::Reading>;
  using HeldForChange = BasicHeld<core_state::CoreLock::Writing>;

  // `restored`: the table as the start-up loader left it (already on disk).
  JobQueue(core_state::CoreLock& core, base::CancellationSource& shutdown, JobTable restored);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  Held lock() { return Held(*this, core_.read()); }
  HeldForChange lock_for_change() { return HeldForChange(*this, core_.lock()); }

  // Completes once a write covering change `number` is on disk (starting one when none is
  // under way), or with the storage error of the write that covered it. Never call it with
  // the main lock held. The blocking form waits on the calling thread.
  boost::asio::awaitable<base::Result<void>> stored(std::uint64_t number);
  base::Result<void> stored_now(std::uint64_t number);
  // Whether a write covering change `number` is on disk already; never blocks on the disk.
  bool is_stored(std::uint64_t number);

  // Wakes the job runner (a new job, a cancel, a lifted hold).
  base::Notifier& runner_signal() { return runner_signal_; }
  core_state::CoreLock& core() const { return core_; }
  const base::Clock& clock() const { return core_.clock(); }
  const std::filesystem::path& data_directory() const { return core_.data_directory(); }
  base::CancellationSource& shutdown() const { return shutdown_; }

  // The interfaces' adapters: set once at start-up, read by admission.
  const InterfaceAdapters& adapters() const { return adapters_; }
  void set_adapters(InterfaceAdapters adapters) { adapters_ = std::move(adapters); }

  // A pause before each write of the table, for tests of a slow disk; only test builds honour
  // it.
  void set_write_delay(std::chrono::milliseconds delay) { write_delay_ = delay; }
  // Called on the writing thread before each write of the table, once its contents are taken
  // and the main lock is released: a test holds a write there for as long as it needs, to
  // change the table while the write is under way. Only test builds honour it; set it before
  // the writes it is to hold.
  void set_write_pause(std::function<void()> pause) { write_pause_ = std::move(pause); }

 private:
  // One write of the table as it stands, by the one writer; blocks on the disk.
  void write_round();
  // Whether the waiter for `number` is answered (written or failed); `write_mutex_` held.
  std::optional<base::Result<void>> answer_for(std::uint64_t number) const;

  core_state::CoreLock& core_;
  base::CancellationSource& shutdown_;
  TableState table_;  // under the main lock
  // Under `write_mutex_`.
  std::mutex write_mutex_;
  std::condition_variable written_cv_;
  base::ChangeSignal written_signal_;
  bool writing_ = false;
  std::uint64_t written_ = 0;         // every change up to this one is on disk
  std::uint64_t failed_through_ = 0;  // the last failed write covered changes up to this one
  base::Error failure_;
  std::chrono::milliseconds write_delay_{0};
  std::function<void()> write_pause_;

  base::Notifier runner_signal_;
  InterfaceAdapters adapters_;
};

}  // namespace korvel::server::jobs
