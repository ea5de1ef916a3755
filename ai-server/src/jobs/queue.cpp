/*
 * Gives each table change a rising number and writes the job records to disk in rounds, one at a
 * time. A caller changes the table under the lock, keeps the number, releases the lock and then
 * waits in stored or stored_now. Whichever waiter finds no round under way runs one itself, and
 * that round covers all changes made before its snapshot. A failed round holding a plain change
 * also shuts the server down.
 */
#include "korvel/server/jobs/queue.hpp"

#include <cstdio>
#include <thread>
#include <utility>

#include "korvel/base/blocking.hpp"
#include "korvel/server/jobs/jobs_file.hpp"

namespace korvel::server::jobs {

JobTable& TableAccess::jobs() const {
  return table_->table;
}

SchedulerState& TableAccess::scheduler() const {
  return table_->scheduler;
}

std::uint64_t TableAccess::number(bool plain) const {
  ++table_->changes;
  // Appended changes leave last_plain alone, so a failed round that holds nothing else does not
  // stop the server.
  if (plain) table_->last_plain = table_->changes;
  return table_->changes;
}

std::uint64_t TableAccess::changed(Job& job) const {
  ++job.revision;
  job.changes.announce();
  return number(true);
}

std::uint64_t TableAccess::changed() const {
  return number(true);
}

std::uint64_t TableAccess::appended() const {
  return number(false);
}

JobQueue::JobQueue(core_state::CoreLock& core, base::CancellationSource& shutdown,
                   JobTable restored)
    : core_(core), shutdown_(shutdown) {
  table_.table = std::move(restored);
}

// Needs write_mutex_ held. Success is checked first, so a later good round overrides an earlier
// failure; no value means that no round has settled the number yet.
std::optional<base::Result<void>> JobQueue::answer_for(std::uint64_t number) const {
  if (written_ >= number) return base::Result<void>();
  if (failed_through_ >= number) return std::unexpected(failure_);
  return std::nullopt;
}

void JobQueue::write_round() {
  std::uint64_t written_before = 0;
  {
    std::lock_guard lock(write_mutex_);
    written_before = written_;
  }
  std::uint64_t covered = 0;
  bool stops = false;
  // A throw (memory running out while the text is made) fails the round like a failed write,
  // so that its waiters are answered and the next round can start.
  base::Result<void> result = base::fail("STORAGE_UNAVAILABLE", 500);
  try {
    RecordTexts texts;
    {
      auto held = lock();
      // Read under the same lock as the texts, so the number matches the snapshot exactly.
      covered = table_.changes;
      // With 5 written, a last plain change of 7 makes a failure fatal; a last plain change of 4
      // followed by appends up to 6 does not.
      stops = table_.last_plain > written_before;
      texts = record_texts(table_.table);
    }
#ifdef KORVEL_TEST_HOOKS
    if (write_delay_.count() > 0) std::this_thread::sleep_for(write_delay_);
    if (write_pause_) write_pause_();
#endif
    // Written outside the lock: the texts are immutable and shared with the jobs.
    result = write_jobs(data_directory(), texts);
  } catch (const std::exception&) {
  }
  {
    std::lock_guard lock(write_mutex_);
    writing_ = false;
    if (result) {
      written_ = std::max(written_, covered);
    } else {
      failed_through_ = std::max(failed_through_, covered);
      failure_ = result.error();
    }
  }
  // Two kinds of waiters need waking: coroutines in stored by the signal, blocked threads in
  // stored_now by the condition variable.
  written_signal_.announce();
  written_cv_.notify_all();
  if (!result && stops) {
    std::fputs("JOB_PERSIST_FAILED\n", stderr);
    std::fflush(stderr);
    shutdown_.cancel();
  }
}

bool JobQueue::is_stored(std::uint64_t number) {
  std::lock_guard lock(write_mutex_);
  return written_ >= number;
}

base::Result<void> JobQueue::stored_now(std::uint64_t number) {
  std::unique_lock lock(write_mutex_);
  for (;;) {
    if (auto answer = answer_for(number)) return std::move(*answer);
    if (!writing_) {
      // Claimed before unlocking, so that no second round can start; write_round clears it.
      writing_ = true;
      lock.unlock();
      write_round();
      lock.lock();
      continue;
    }
    written_cv_.wait(lock);
  }
}

boost::asio::awaitable<base::Result<void>> JobQueue::stored(std::uint64_t number) {
  for (;;) {
    bool write = false;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(write_mutex_);
      if (auto answer = answer_for(number)) co_return std::move(*answer);
      if (!writing_) {
        writing_ = true;
        write = true;
      } else {
        // Read under the mutex, so a round ending before the wait below starts is still noticed.
        seen = written_signal_.version();
      }
    }
    if (write) {
      // Tells a round that ran, and settled its waiters itself, from one the pool never started.
      bool ran = false;
      try {
        co_await base::run_blocking(base::blocking_pool(), [this, &ran] {
          ran = true;
          write_round();
        });
      } catch (const std::exception&) {
      }
      if (!ran) {
        // The pool is gone (the server is stopping): nobody is writing any more.
        {
          std::lock_guard lock(write_mutex_);
          writing_ = false;
        }
        written_signal_.announce();
        written_cv_.notify_all();
        co_return base::fail("STORAGE_UNAVAILABLE", 500);
      }
    } else {
      co_await written_signal_.wait_past(seen);
    }
  }
}

}  // namespace korvel::server::jobs
