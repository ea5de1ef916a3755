// How many frames of one kind an HTTP/2 peer may send: a burst, then a steady rate. A peer
// past it is flooding (resets, SETTINGS, PING, empty DATA) and its connection ends with
// GOAWAY. Used on its connection's strand.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace korvel::base::http::detail::http2 {

class FrameBudget {
 public:
  using Clock = std::chrono::steady_clock;

  FrameBudget(std::uint32_t burst, std::uint32_t per_second)
      : burst_(burst), per_second_(per_second), left_(burst) {}

  // Spends one frame; false when none is left.
  bool spend(Clock::time_point now = Clock::now()) {
    if (last_ != Clock::time_point{}) {
      const auto elapsed = std::chrono::duration<double>(now - last_).count();
      left_ = std::min<double>(burst_, left_ + elapsed * per_second_);
    }
    last_ = now;
    if (left_ < 1) return false;
    left_ -= 1;
    return true;
  }

 private:
  const std::uint32_t burst_;
  const std::uint32_t per_second_;
  double left_;
  Clock::time_point last_{};
};

}  // namespace korvel::base::http::detail::http2
