// How a record behind the main lock is changed: check, copy, write, swap. `change` sees a copy
// of the record and the other records under the main lock, and refuses or changes the copy;
// the copy is then written to its file with the main lock released, and only once it is on
// disk takes the place of the record in memory (under the lock again), so a refusal or a
// failed write leaves file and memory as they were, and no reader of the records waits for
// the disk. The file is written even when the copy equals the record, unless the caller asks
// to skip unchanged records.
// Changes of the records follow one another: each holds `CoreLock::change_order` from its check to
// its swap, so a change never works from a record another change is still writing. `after`,
// when given, runs under the main lock once the new record is in place. The modules' change
// functions are built on this (`change_settings`, `change_security`, `change_profiles`).
//
// `change_record` runs the whole step on the blocking pool (the file is flushed to disk, no
// work for a network thread); `change_record_now` blocks the calling thread (start-up). The
// caller must not hold the main lock.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/error.hpp"
#include "korvel/server/core_state/core_state.hpp"

namespace korvel::server::core_state {

template <class T>
using RecordWriter = base::Result<void> (*)(const std::filesystem::path&, const T&);
template <class T>
using RecordChange = std::function<base::Result<void>(T& copy, const CoreState& records)>;

// The record as stored, the refusal of `change`, or the storage error of the write.
enum class Unchanged { written, skipped };

template <class T>
base::Result<T> change_record_now(CoreLock& main, T CoreState::*member, RecordWriter<T> write,
                                  const RecordChange<T>& change,
                                  const std::function<void(const T&)>& after = {},
                                  Unchanged unchanged = Unchanged::written) {
  std::lock_guard order(main.change_order());
  T copy;
  {
    auto records = main.lock();
    copy = (*records).*member;
    KORVEL_TRY(change(copy, *records));
    if (unchanged == Unchanged::skipped && copy == (*records).*member) {
      if (after) after(copy);
      return copy;
    }
  }
  KORVEL_TRY(write(main.data_directory(), copy));
  auto records = main.lock();
  (*records).*member = copy;
  if (after) after(copy);
  return copy;
}

template <class T>
boost::asio::awaitable<base::Result<T>> change_record(CoreLock& main, T CoreState::*member,
                                                      RecordWriter<T> write, RecordChange<T> change,
                                                      std::function<void(const T&)> after = {}) {
  co_return co_await base::run_blocking(
      base::blocking_pool(), [&] { return change_record_now(main, member, write, change, after); });
}

}  // namespace korvel::server::core_state
