// The engine device listings the backends report remembers: one cache per server, held in
// its application state and never persisted.
//
// Threads: reports run on the threads of the connections that ask for them, several at a
// time, so `entry` is read and replaced only by a coroutine holding `lock` (an AsyncMutex,
// taken from any thread); the lock is held across the listing, so a report waiting for it
// finds the listing of the one before.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvel/base/async/async_mutex.hpp"

namespace korvel::server::engine {

// The device names in listing order, or the failure code that stands for them.
using DiscoveryOutcome = std::variant<std::vector<std::string>, std::string>;

struct DiscoveryEntry {
  DiscoveryOutcome outcome;
  std::string key;  // "<engine id>:<engine sha256>:<layout revision>"
  std::chrono::steady_clock::time_point computed_at;
  std::uint64_t checked_at = 0;  // Unix seconds
};

// Whoever holds `lock` may read and replace `entry`.
struct DiscoveryCache {
  base::AsyncMutex lock;
  std::optional<DiscoveryEntry> entry;
};

}  // namespace korvel::server::engine
