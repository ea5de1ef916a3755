/*
 * Sends the updater a network reconcile command once per interval until the stop token fires,
 * paying no heed to the reply.
 */
#include "korvel/server/updates/network_reconcile.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "updater_call.hpp"

namespace korvel::server::updates {

boost::asio::awaitable<void> network_reconcile_task(const base::Clock& clock,
                                                    base::CancellationToken stop, bool installed,
                                                    std::chrono::steady_clock::duration interval) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!installed) co_return;
  const updater::Command command = updater::ReconcileNetwork{};
  for (;;) {
    // The deadline is taken afresh after each call, so a slow call delays the next round instead
    // of bunching rounds together; the first command goes out one interval after the start.
    const auto deadline = clock.monotonic_now() + interval;
    const auto woke = co_await (stop.wait() || clock.sleep_until(deadline));
    if (woke.index() == 0) co_return;
    // Success or failure alike: the next round asks again.
    auto call = updater_call(command);
    (void)co_await std::move(call);
  }
}

}  // namespace korvel::server::updates
