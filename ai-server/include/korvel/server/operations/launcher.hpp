// The operation launcher: how every long-running administration operation (installation,
// storage change or recovery, TLS change or renewal, calibration, update) is started, run and
// finished, as a job is admitted, run and ended. The launcher records the operation in the
// registry (core_state/operations.hpp), answers 202 {"id"} for a route, runs the operation's
// task with an `OperationSink` (core_state/operation_sink.hpp) through which the task reports
// its phases and progress, and finishes the operation with what the task returns, on every
// path. It is the only finisher of operations outside the registry itself.
//
// The task owns what it holds (locks, holds, the engine slot) and lets go of it before it
// returns, so that an operation read as finished holds nothing any more: a client that sees
// the end may start the next one at once. An exception out of a task (the blocking pool gone
// as the server stops) leaves the operation running; the restart fails it.
//
// An update outlives the process: its operation is recorded by the update request, and each
// pass of the update's apply task (after a restart too) continues it
// (`continue_operation`) until the updater reports a final phase.
//
// Threads: call these from a coroutine on an I/O thread; the registry work runs on the
// blocking pool, the task on the caller's executor. The main lock is never held across a
// suspension point here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/core_state/operation.hpp"
#include "korvel/server/core_state/operation_sink.hpp"

namespace korvel::server::operations {

// What an operation ends with: its result, or the error it failed with.
using Outcome = base::Result<base::json::JsonValue>;

struct OperationStart {
  core_state::OperationKind kind;
  std::string target;
  std::uint64_t total = 0;
};

// The work of an operation, called once. What it captures lives until the operation is
// finished (or, when the operation cannot start, is dropped by the launcher at once).
using OperationTask =
    std::move_only_function<boost::asio::awaitable<Outcome>(core_state::OperationSink&)>;
// A pass over an operation recorded earlier: none while the work goes on after it.
using ContinuedTask = std::move_only_function<boost::asio::awaitable<std::optional<Outcome>>(
    core_state::OperationSink&)>;

// Records the operation, then runs `task` detached on the caller's executor and finishes the
// operation with its outcome. The new id; or the start's error ("OPERATION_IN_PROGRESS" 409,
// "OPERATION_LIMIT" 429, a storage error), and then nothing runs.
boost::asio::awaitable<base::Result<std::string>> launch_operation(core_state::CoreLock& main,
                                                                   OperationStart start,
                                                                   OperationTask task);

// `launch_operation` answered as a route answers it: 202 {"id"}.
boost::asio::awaitable<base::Result<base::http::Response>> launch_accepted(
    core_state::CoreLock& main, OperationStart start, OperationTask task);

// Records the operation and runs `task` in the caller to its end (background work that waits
// for its operation). The outcome the operation was finished with, or the start's error.
boost::asio::awaitable<base::Result<Outcome>> run_operation(core_state::CoreLock& main,
                                                            OperationStart start,
                                                            OperationTask task);

// Records an operation whose work is run later by `continue_operation` (an update). The new
// id, or the start's error.
boost::asio::awaitable<base::Result<std::string>> record_operation(core_state::CoreLock& main,
                                                                   OperationStart start);

// Runs one pass of the recorded operation `id`; an outcome finishes it and is given back.
boost::asio::awaitable<std::optional<Outcome>> continue_operation(core_state::CoreLock& main,
                                                                  std::string id,
                                                                  ContinuedTask task);

// Finishes the recorded operation `id` with `outcome`: its work cannot go on (the update
// whose journal could not be written, or whose preparation a restart interrupted).
boost::asio::awaitable<void> end_operation(core_state::CoreLock& main, std::string id,
                                           Outcome outcome);

}  // namespace korvel::server::operations
