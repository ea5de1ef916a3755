/*
 * Runs long tasks as recorded operations. Each start records the operation first and gets its id,
 * then the task reports through a sink, and its outcome is written back under that id.
 * launch_operation returns the id while the task runs on; run_operation waits for the outcome. The
 * core lock is passed by reference throughout, so it must outlive detached tasks as well.
 */
#include "korvel/server/operations/launcher.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/server/core_state/operations.hpp"
#include "korvel/server/http/api_error.hpp"

namespace korvel::server::operations {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> finish(core_state::CoreLock& main, const std::string& id, Outcome outcome) {
  co_await base::run_blocking(base::blocking_pool(),
                              [&] { core_state::finish_operation(main, id, std::move(outcome)); });
}

// The task to its end, then the operation finished with what it returned.
asio::awaitable<Outcome> run_to_end(core_state::CoreLock& main, std::string id,
                                    OperationTask task) {
  Outcome outcome = base::fail("SERVER_STOPPING", 503);
  {
    // The inner scope destroys the sink before the operation is finished, so nothing can be
    // reported through it afterwards.
    core_state::OperationSink sink(main, id);
    outcome = co_await task(sink);
  }
  co_await finish(main, id, outcome);
  co_return outcome;
}

// Drops the outcome, which by then is stored with the operation, so that the spawned coroutine
// returns nothing and fits the handler in launch_operation.
asio::awaitable<void> run_detached(core_state::CoreLock& main, std::string id, OperationTask task) {
  co_await run_to_end(main, std::move(id), std::move(task));
}

}  // namespace

asio::awaitable<base::Result<std::string>> record_operation(core_state::CoreLock& main,
                                                            OperationStart start) {
  // The references captured here stay valid because this coroutine's frame holds start until the
  // blocking call is done.
  co_return co_await base::run_blocking(base::blocking_pool(), [&] {
    return core_state::start_operation(main, start.kind, start.target, start.total);
  });
}

asio::awaitable<base::Result<std::string>> launch_operation(core_state::CoreLock& main,
                                                            OperationStart start,
                                                            OperationTask task) {
  // When recording fails, the error returns here and the task is never started.
  KORVEL_CO_TRY_AWAIT(std::string id, co_await record_operation(main, std::move(start)));
  // Apart from the call below, not in its co_await operand (korvel/base/error.hpp).
  const auto executor = co_await asio::this_coro::executor;
  // The id is copied because it is also the return value; the caller can have it before the task
  // has ended.
  asio::co_spawn(executor, run_detached(main, id, std::move(task)), [](std::exception_ptr) {});
  co_return id;
}

asio::awaitable<base::Result<base::http::Response>> launch_accepted(core_state::CoreLock& main,
                                                                    OperationStart start,
                                                                    OperationTask task) {
  KORVEL_CO_TRY_AWAIT(std::string id,
                      co_await launch_operation(main, std::move(start), std::move(task)));
  base::json::JsonValue answer = base::json::JsonValue::object();
  answer["id"] = std::move(id);
  co_return http::json_response(boost::beast::http::status::accepted, answer);
}

asio::awaitable<base::Result<Outcome>> run_operation(core_state::CoreLock& main,
                                                     OperationStart start, OperationTask task) {
  KORVEL_CO_TRY_AWAIT(std::string id, co_await record_operation(main, std::move(start)));
  co_return co_await run_to_end(main, std::move(id), std::move(task));
}

// Takes up an operation recorded earlier, so no new id is made. A task that returns no outcome
// leaves the operation open, and end_operation can close it later by its id.
asio::awaitable<std::optional<Outcome>> continue_operation(core_state::CoreLock& main,
                                                           std::string id, ContinuedTask task) {
  std::optional<Outcome> outcome;
  {
    core_state::OperationSink sink(main, id);
    outcome = co_await task(sink);
  }
  if (outcome) co_await finish(main, id, *outcome);
  co_return outcome;
}

asio::awaitable<void> end_operation(core_state::CoreLock& main, std::string id, Outcome outcome) {
  co_await finish(main, id, std::move(outcome));
}

}  // namespace korvel::server::operations
