#include "heap_trim.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "korvel/base/blocking.hpp"

namespace korvel::base::http::detail {

namespace {

// One largest body: smaller peaks are left to the allocator.
constexpr std::uint64_t kTrimAfterPeak = 33554432;
// What was counted is often freed a moment after its count is given back (an answer's text
// once its write has ended, say): the trim waits for that.
constexpr auto kTrimDelay = std::chrono::milliseconds(200);

std::atomic<bool> trim_pending{false};
// What cut writers gave back since the last trim.
std::atomic<std::uint64_t> cut_since_trim{0};

void trim_soon() {
  if (trim_pending.exchange(true)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(blocking_pool(), kTrimDelay);
  timer->async_wait([timer](const boost::system::error_code&) {
    // Cleared first: what is freed while this trim runs gets a trim of its own.
    trim_pending = false;
    cut_since_trim = 0;
    ::malloc_trim(0);
  });
}

}  // namespace

void pool_drained(std::uint64_t peak) {
  if (peak >= kTrimAfterPeak) trim_soon();
}

void writers_cut(std::uint64_t bytes) {
  if (cut_since_trim.fetch_add(bytes) + bytes >= kTrimAfterPeak) trim_soon();
}

}  // namespace korvel::base::http::detail
