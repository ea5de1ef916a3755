// What the engine code works with (`Engines`): the one engine slot, what the server publishes
// about the resident engine and the generation under way, the device-listing cache of the
// backends report, and the services it uses: the clock, the outbound HTTP client, the
// diagnostics log, the component storage, the resource telemetry and the server's stop.
// Nothing here knows of jobs, responses or operations: a caller hands its own sink to the
// engine exchange (exchange.hpp).
//
// Built once by the application state and shared; the members are behind their own locks:
// the slot behind its awaitable lock (held for whole engine work; taken before the main
// lock), `resident` and `generation` behind plain mutexes held only to copy or fold, never two
// at once (but `telemetry` inside `generation`), the cache behind its own awaitable lock. Any
// thread.
#pragma once

#include <filesystem>
#include <memory>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/guarded.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/engine/discovery_cache.hpp"
#include "korvel/server/engine/engine_slot.hpp"
#include "korvel/server/engine/generation_sample.hpp"
#include "korvel/server/storage/diagnostics_log.hpp"
#include "korvel/server/telemetry/telemetry.hpp"

namespace korvel::server::engine {

struct Engines {
  Engines(const base::Clock& clock_ref, std::shared_ptr<base::http::Client> outbound,
          storage::DiagnosticsLog& log, std::shared_ptr<component_storage::StorageRecord> store,
          base::Guarded<telemetry::Telemetry>& history, base::CancellationToken stop)
      : clock(clock_ref),
        client(std::move(outbound)),
        diagnostics(log),
        storage(std::move(store)),
        telemetry(history),
        stopping(std::move(stop)) {}
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  const std::filesystem::path& data_directory() const { return storage->data_directory(); }

  const base::Clock& clock;
  std::shared_ptr<base::http::Client> client;  // loopback requests to the engine; none: no engine
  storage::DiagnosticsLog& diagnostics;
  const std::shared_ptr<component_storage::StorageRecord> storage;
  base::Guarded<telemetry::Telemetry>& telemetry;
  const base::CancellationToken stopping;  // the server's stop

  // The single engine slot; taken before the main lock by whoever takes both.
  EngineSlotLock slot;
  // Read by the hardware and generation routes.
  base::Guarded<base::json::JsonValue> resident;  // null while no engine is loaded
  base::Guarded<GenerationSample> generation;
  // Device listings of the backends report, remembered for 15 s.
  DiscoveryCache discovery;
};

}  // namespace korvel::server::engine
