// How a record behind the main lock is changed: check, copy, write, swap. `change` sees a copy
// of the record and the other records under the same hold, and refuses or changes the copy;
// the copy is written to its file and only then takes the place of the record in memory, so a
// refusal or a failed write leaves file and memory as they were. `after`, when given, runs
// under the same hold once the new record is in place. The modules that own a record build
// their change function on this (`change_settings`, `security::change_security`).
//
// `change_record` runs the whole step on the blocking pool (the file is flushed to disk, no
// work for a network thread); `change_record_now` blocks the calling thread (start-up). The
// caller must not hold the main lock.
#pragma once

#include <filesystem>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/error.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::state {

template <class T>
using RecordWriter = base::Result<void> (*)(const std::filesystem::path&, const T&);
template <class T>
using RecordChange = std::function<base::Result<void>(T& copy, const StateRecords& records)>;

// The record as stored, the refusal of `change`, or the storage error of the write.
template <class T>
base::Result<T> change_record_now(const AppState& state, T StateRecords::*member,
                                  RecordWriter<T> write, const RecordChange<T>& change,
                                  const std::function<void(const T&)>& after = {}) {
  auto records = state->records.lock();
  T copy = (*records).*member;
  KORVEL_TRY(change(copy, *records));
  KORVEL_TRY(write(state.data_directory(), copy));
  (*records).*member = copy;
  if (after) after(copy);
  return copy;
}

template <class T>
boost::asio::awaitable<base::Result<T>> change_record(const AppState& state,
                                                      T StateRecords::*member,
                                                      RecordWriter<T> write, RecordChange<T> change,
                                                      std::function<void(const T&)> after = {}) {
  co_return co_await base::run_blocking(base::blocking_pool(), [&] {
    return change_record_now(state, member, write, change, after);
  });
}

}  // namespace korvel::server::state
