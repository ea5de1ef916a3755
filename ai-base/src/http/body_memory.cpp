/*
 * Limits what request bodies may take in bytes and in time. BodyMemory counts held bytes in total
 * and per peer under one mutex; each successful try_acquire needs a release with the same peer and
 * size. BodyPace turns received bytes into deadlines, and credited builds on deadline to extend
 * one already running. Environment values can lower the built-in limits but not raise them.
 */
#include <cstdlib>
#include <string>
#include <utility>

#include "environment.hpp"
#include "heap_trim.hpp"
#include "korvel/base/http/memory_pools.hpp"
#include "korvel/base/http/server.hpp"

namespace korvel::base::http {

namespace detail {

// The whole text must be decimal digits; a sign, a space, zero or too large a number counts as not
// set.
std::optional<std::uint64_t> environment_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // Checked before multiplying, so that value * 10 + 9 still fits; the last few values below the
    // 64-bit maximum are refused with the rest.
    if (*c < '0' || *c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::uint64_t lowered_bound(std::uint64_t bound, const char* name) {
  const auto value = environment_number(name);
  return value && *value < bound ? *value : bound;
}

}  // namespace detail

std::chrono::steady_clock::duration lowered_by_environment(
    std::chrono::steady_clock::duration limit, const char* name) {
  const auto value = detail::environment_number(name);
  // With a limit of 30 s, "500" gives 500 ms and "60000" leaves the 30 s in place.
  if (!value || *value > static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()))
    return limit;
  return std::chrono::milliseconds(*value);
}

BodyMemory::BodyMemory(std::uint64_t bound) : bound_(bound), share_(bound / kPeerShareDivisor) {}

const std::shared_ptr<BodyMemory>& BodyMemory::process() {
  static const auto pool = std::make_shared<BodyMemory>(
      detail::lowered_bound(kBodyMemoryBound, "KORVEL_TEST_BODY_MEMORY_BYTES"));
  return pool;
}

// The caller holds the mutex. Both the total and the peer's share must have room.
bool BodyMemory::admits(const Peer& peer, std::uint64_t bytes) const {
  // Subtracting instead of adding avoids overflow, and the first test keeps the subtraction from
  // wrapping. With a bound of 100 and 70 held, 30 bytes pass and 31 do not.
  if (bytes > bound_ || held_ > bound_ - bytes) return false;
  const auto found = by_peer_.find(peer);
  const std::uint64_t mine = found == by_peer_.end() ? 0 : found->second;
  return bytes <= share_ && mine <= share_ - bytes;
}

bool BodyMemory::try_acquire(const Peer& peer, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (!admits(peer, bytes)) return false;
  // No peer entry is made for zero bytes, which matches release returning early for them.
  if (bytes == 0) return true;
  held_ += bytes;
  by_peer_[peer] += bytes;
  if (held_ > peak_) peak_ = held_;
  return true;
}

void BodyMemory::release(const Peer& peer, std::uint64_t bytes) {
  if (bytes == 0) return;
  std::uint64_t drained_from = 0;
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    const auto found = by_peer_.find(peer);
    // An entry goes when it reaches zero, so the map does not grow with every peer ever seen.
    if (found != by_peer_.end() && (found->second -= bytes) == 0) by_peer_.erase(found);
    if (held_ == 0) drained_from = std::exchange(peak_, 0);
  }
  if (drained_from > 0) detail::pool_drained(drained_from);
}

// The answer may be outdated once the lock is released; only try_acquire claims the room.
bool BodyMemory::fits(const Peer& peer, std::uint64_t bytes) const {
  std::lock_guard lock(mutex_);
  return admits(peer, bytes);
}

std::uint64_t BodyMemory::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t BodyMemory::held_by(const Peer& peer) const {
  std::lock_guard lock(mutex_);
  const auto found = by_peer_.find(peer);
  return found == by_peer_.end() ? 0 : found->second;
}

std::chrono::steady_clock::time_point BodyPace::deadline(
    std::chrono::steady_clock::time_point started, std::uint64_t received) const {
  using namespace std::chrono;
  constexpr auto never = steady_clock::time_point::max();
  if (rate == 0) return never;
  // Past a few centuries of allowance the sum would not fit the clock's range.
  const std::uint64_t whole_seconds = received / rate;
  if (whole_seconds > 1'000'000'000) return never;
  // Only the remainder goes through floating point. At a rate of 1000, 2500 bytes earn 2 whole
  // seconds plus 0.5, on top of the grace.
  const auto part = duration_cast<steady_clock::duration>(
      duration<double>(static_cast<double>(received % rate) / static_cast<double>(rate)));
  const auto allowance =
      grace + duration_cast<steady_clock::duration>(seconds(whole_seconds)) + part;
  if (started > never - allowance) return never;
  return started + allowance;
}

std::chrono::steady_clock::time_point BodyPace::credited(TimePoint due, TimePoint now,
                                                         std::uint64_t got) const {
  constexpr auto never = TimePoint::max();
  if (rate == 0 || due == never) return due;
  // The bytes' own allowance, counted from the clock's start so that the sum cannot overflow
  // before the cap is applied.
  const auto earned = deadline(TimePoint(), got) - TimePoint() - grace;
  // At a rate of 1000, 2000 bytes move a deadline 5 s away to 7 s away; with a most_credit of 3 s
  // it becomes 3 s from now. The cap can thus also bring a distant deadline nearer.
  const auto moved = earned > never - due ? never : due + earned;
  const auto cap = now > never - most_credit ? never : now + most_credit;
  return std::min(moved, cap);
}

ServeOptions serve_options_from_environment() {
  ServeOptions options;
  options.header_timeout =
      lowered_by_environment(options.header_timeout, "KORVEL_TEST_HEADER_TIMEOUT_MS");
  options.idle_timeout =
      lowered_by_environment(options.idle_timeout, "KORVEL_TEST_IDLE_TIMEOUT_MS");
  options.body_timeout =
      lowered_by_environment(options.body_timeout, "KORVEL_TEST_BODY_TIMEOUT_MS");
  options.body_pace.grace =
      lowered_by_environment(options.body_pace.grace, "KORVEL_TEST_BODY_GRACE_MS");
  options.handshake_timeout =
      lowered_by_environment(options.handshake_timeout, "KORVEL_TEST_HANDSHAKE_TIMEOUT_MS");
  return options;
}

}  // namespace korvel::base::http
