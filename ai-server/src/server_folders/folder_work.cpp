#include "korvel/server/server_folders/folder_work.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "korvel/base/async/change_signal.hpp"
#include "korvel/base/blocking.hpp"
#include "korvel/server/storage/test_delay.hpp"

namespace korvel::server::server_folders {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using base::json::JsonValue;

// What the blocking work hands back; it may outlive a caller that gave up waiting.
struct Pending {
  std::mutex mutex;
  std::optional<base::Result<JsonValue>> result;  // guarded by mutex
  base::ChangeSignal done;
};

}  // namespace

base::Permit& server_folder_permits() {
  static base::Permit permits(4);
  return permits;
}

boost::asio::awaitable<base::Result<JsonValue>> run_folder_work(
    const base::Clock& clock, base::Permit& permits, std::chrono::steady_clock::duration wait,
    std::string_view timeout_code, std::function<base::Result<JsonValue>()> work) {
  std::optional<base::Permit::Guard> permit = permits.try_acquire();
  if (!permit) co_return base::fail("SERVER_FOLDER_BUSY", 409);
  auto pending = std::make_shared<Pending>();
  const std::uint64_t seen = pending->done.version();
  const auto deadline = clock.monotonic_now() + wait;
  boost::asio::post(base::blocking_pool(),
                    [pending, work = std::move(work), permit = std::move(*permit)]() mutable {
                      base::Result<JsonValue> result = base::fail("STORAGE_UNAVAILABLE", 500);
                      try {
                        // Test builds stand in for a slow or hanging mount here.
                        storage::test_delay("KORVEL_TEST_SERVER_FOLDER_DELAY_MS");
                        result = work();
                      } catch (...) {
                      }
                      work = {};
                      // Back before the answer, so a caller that got it finds the permit free
                      // again.
                      permit.release();
                      {
                        std::lock_guard lock(pending->mutex);
                        pending->result = std::move(result);
                      }
                      pending->done.announce();
                    });
  for (;;) {
    {
      std::lock_guard lock(pending->mutex);
      if (pending->result) co_return std::move(*pending->result);
    }
    if (clock.monotonic_now() >= deadline) co_return base::fail(timeout_code, 503);
    // Named, not made in the co_await operand (korvel/base/error.hpp).
    auto finished = pending->done.wait_past(seen);
    auto timer = clock.wait_until(deadline);
    co_await (std::move(finished) || std::move(timer));
  }
}

}  // namespace korvel::server::server_folders
