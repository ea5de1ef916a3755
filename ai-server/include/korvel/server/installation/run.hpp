// Installing one catalog offer: under the installation lock, the already-installed,
// platform and capacity checks, the download (resumed from partial files), the package
// checks or the file-by-file placement into a staging folder beside the component's final
// place, one no-replace rename to publish it, and its registration. Progress goes to the
// installation's operation; a cancelled operation, the server's stop or a dropped task end
// the run with its staging folder removed and its partial files kept for a later run.
//
// A coroutine on the runtime; blocking steps run on the blocking pool. The caller keeps the
// parts alive until it ends.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/core_state/operation_sink.hpp"
#include "korvel/server/wevra/service.hpp"

namespace korvel::server::installation {

// What a run works on.
struct RunParts {
  core_state::CoreLock& records;
  // Its component lock is held for the whole run; storage changes take it too.
  component_storage::StorageRecord& storage;
  const wevra::Service& service;
  const base::http::Client& client;
  base::CancellationToken shutdown;
  const base::Clock& clock;
};

// Installs one offer; an offer already installed (same id and sha256) is a success.
boost::asio::awaitable<base::Result<void>> run_installation(const RunParts& parts,
                                                            core_state::OperationSink& operation,
                                                            catalog::Offer offer);

// Installs the offers of an accepted plan one after the other, each after "preparing" at the
// bytes of those before it: the operation's outcome, {"installed": true} or the first error.
boost::asio::awaitable<base::Result<base::json::JsonValue>> installation_task(
    const RunParts& parts, std::vector<catalog::Offer> offers,
    core_state::OperationSink& operation);

}  // namespace korvel::server::installation
