// Choosing where an engine runs before it is started: `resolve_backend_device` keeps the slot's
// engine when it already serves the target, or checks the installed files, picks a backend
// ("cpu", "cuda", "vulkan") and a GPU device the profile asks for or allows, and starts the
// engine on the first candidate that works. For GPU backends it asks the engine program for
// its devices (`discover_devices`, "--list-devices", bounded to 15 s and 1 MiB per stream).
//
// The caller holds the slot's lock for `resolve_backend_device`; `discover_devices` does not
// touch the slot and takes no lock. Both run on the server's executor; the 15 s limit of a
// listing is measured on the state's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/engine/engine_slot.hpp"
#include "korvel/server/engine/engines.hpp"
#include "korvel/server/targets/execution_target.hpp"

namespace korvel::server::engine {

inline constexpr auto device_listing_limit = std::chrono::seconds(15);
inline constexpr std::size_t command_output_limit = 1048576;

// On success the slot runs an engine for `target`; its runtime information shows the backend
// and device the engine was started and observed with beside the ones the profile asked for
// (`configured_backend`, `configured_device`). The slot's key is always the key of `target`
// as given, so the next request for it finds the engine. Errors: those of the stop, the file
// checks, the listing (for an explicit GPU backend), "BACKEND_UNAVAILABLE" 503 when no
// candidate could be tried, else the last start's error.
boost::asio::awaitable<base::Result<void>> resolve_backend_device(
    EngineSlot& slot, Engines& engines, const targets::ExecutionTarget& target);

// The device names the engine program lists, in its order, duplicates kept: "INVALID_ENGINE"
// 400 without a program, "INVALID_PATH" 400 or a storage error for its path or start,
// "GPU_DISCOVERY_FAILED" 503 when it runs longer than 15 s or exits other than with 0. No
// process of the listing is left when the call returns.
boost::asio::awaitable<base::Result<std::vector<std::string>>> discover_devices(
    Engines& engines, const catalog::Offer& engine);

// A child's pipe read to its end (or to a read error), keeping at most the first 1 MiB.
boost::asio::awaitable<std::string> collect_command_output(
    boost::asio::posix::stream_descriptor pipe);

}  // namespace korvel::server::engine
