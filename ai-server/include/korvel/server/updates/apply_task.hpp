// Driving a staged update from the server's side. A pass (`follow_pending_update`) holds the
// update lock and the component locks, polls the updater's transaction once a second and
// keeps the update operation in step with it (the launcher continues the operation with each
// pass and finishes it once a pass reports the end); at the first "ready" it switches the server
// into maintenance (unless another operation runs: then the transaction is cancelled and the
// update ends "UPDATE_SERVER_BUSY"), waits for loading and running jobs up to
// `update_drain_timeout_seconds` ("UPDATE_DRAIN_TIMEOUT" past it), fails queued jobs, stops
// the engine and tells the updater to apply; it ends the update when the transaction ends
// ("completed", "recovered" as "UPDATE_ROLLED_BACK", "cancelled", "failed"). The updater
// restarts the server part-way; the restarted server finds the pending record and follows
// the same transaction to its end.
//
// Coroutines; run them on a strand (their waits race the shutdown signal). Passes never
// overlap. `run_update` makes one pass after an update request; `update_apply_task` cleans
// up an interrupted preparation once, then makes a pass every 2 seconds while a record
// exists, until shutdown.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/updates/update_parts.hpp"

namespace korvel::server::updates {

boost::asio::awaitable<base::Result<void>> follow_pending_update(
    std::shared_ptr<UpdateParts> parts);
boost::asio::awaitable<void> run_update(std::shared_ptr<UpdateParts> parts);
boost::asio::awaitable<void> update_apply_task(std::shared_ptr<UpdateParts> parts);

}  // namespace korvel::server::updates
