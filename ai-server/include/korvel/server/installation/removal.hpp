// Removing an installed component: refused while the engine slot is busy or a job or the
// configuration uses it; the engine stopped when it runs the component; the folder moved
// aside in one rename and the storage layout written, then the offer forgotten, its profile
// dropped and a default model naming it cleared, and the folder deleted last, so that no kill
// leaves a listed component with files missing.
//
// A coroutine on any executor; blocking steps run on the blocking pool. The caller keeps the
// parts alive until it ends.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/engine/engines.hpp"
#include "korvel/server/jobs/queue.hpp"

namespace korvel::server::installation {

// What a removal works on.
struct RemovalParts {
  core_state::CoreLock& records;
  component_storage::StorageRecord& storage;
  engine::Engines& engines;
  jobs::JobQueue& jobs;
};

// Removes the installed component `id`. "ENGINE_BUSY" 409 while the engine slot is held;
// "COMPONENT_IN_USE" 409 while an active job or a profile needs it; "NOT_INSTALLED" 400;
// "INVALID_PATH" 400 for a component folder that is a link or leads outside its parent; the
// engine's stop errors; the storage errors of the move, the layout and the record writes.
boost::asio::awaitable<base::Result<void>> remove_component(const RemovalParts& parts,
                                                            std::string id);

}  // namespace korvel::server::installation
