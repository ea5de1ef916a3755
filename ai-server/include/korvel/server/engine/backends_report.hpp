// GET /api/v1/models/{id}/backends: which backends ("cpu", "cuda", "vulkan") one model can
// use with one engine on this machine, and on which devices, without loading the model. The
// engine's own device listing is remembered for 15 seconds (`DiscoveryCache`, one per
// server: it lives as long as the server's application state and is not persisted), keyed by
// the engine build and the storage layout revision.
//
// Reports wait for each other on the cache's lock, so a second report within 15 s finds the
// first one's discovery. The main lock is held only while the records are read, never
// across the file check or the listing; the engine slot is not taken. `backend_entry` is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/async_mutex.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/engine/discovery_cache.hpp"
#include "korvel/server/engine/engines.hpp"

namespace korvel::server::engine {

inline constexpr auto discovery_cache_lifetime = std::chrono::seconds(15);

// One entry of `backends`: {backend, availability, reason, devices}. `compatible` is false
// only when the model's engines do not list the engine; `discovery` is none when no
// discovery ran.
base::json::JsonValue backend_entry(std::string_view backend, bool compatible,
                                    const catalog::Offer* engine,
                                    const std::optional<DiscoveryOutcome>& discovery);

// The `BackendAvailability` answer; the route checks the caller's scope first. Errors:
// "INVALID_ENGINE" 400,
// "COMPONENT_STORAGE_BUSY" 503, "UNKNOWN_MODEL" 404, or a storage error of the layout.
boost::asio::awaitable<base::Result<base::json::JsonValue>> backends_report(
    Engines& engines, core_state::CoreLock& core_lock, std::string_view model,
    const std::optional<std::string>& engine);

}  // namespace korvel::server::engine
