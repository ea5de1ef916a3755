/*
 * Takes the lock through `permit_`, whose guard is handed out as the mutex's own.
 */
#include "korvel/base/async/async_mutex.hpp"

namespace korvel::base {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  return permit_.acquire();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  return permit_.try_acquire();
}

}  // namespace korvel::base
