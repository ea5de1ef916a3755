/*
 * Runs sweep_file_store on the blocking pool at a fixed interval until stop is cancelled.
 */
#include "korvel/server/files/cleanup.hpp"

#include <chrono>
#include <exception>
#include <iostream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/server/files/limits.hpp"

namespace korvel::server::files {

boost::asio::awaitable<void> file_cleanup_task(std::shared_ptr<FileStore> store,
                                               base::CancellationToken stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    // The wait comes first, so the first sweep is one interval away; load_file_store has already
    // swept once.
    const auto woke =
        co_await (stop.wait() || store->clock().sleep_for(std::chrono::seconds(kCleanupSeconds)));
    // Index 0 means that stop.wait() finished first.
    if (woke.index() == 0) co_return;
    bool swept = false;
    try {
      const auto outcome = co_await base::run_blocking(
          base::blocking_pool(), [&] { return sweep_file_store(*store, store->now()); });
      swept = outcome.has_value();
    } catch (const std::exception&) {
    }
    // A failure is only reported; the loop goes on and tries again after the next interval.
    if (!swept) std::cerr << "FILE_CLEANUP_FAILED\n" << std::flush;
  }
}

}  // namespace korvel::server::files
