/*
 * Waits for one SIGTERM or SIGINT on the awaiting coroutine's executor and turns it into a cancel
 * of the given source.
 */
#include "korvel/base/http/signals.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::base::http {

boost::asio::awaitable<void> shutdown_signal_task(CancellationSource shutdown) {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  for (const int number : {SIGTERM, SIGINT}) {
    boost::system::error_code error;
    signals.add(number, error);
    if (error) {
      std::fprintf(stderr, "signal: %s\n", error.message().c_str());
      // Leaving here destroys the set, which unregisters a signal already added, and shutdown
      // stays uncancelled.
      co_return;
    }
  }
  co_await signals.async_wait(boost::asio::use_awaitable);
  shutdown.cancel();
}

}  // namespace korvel::base::http
