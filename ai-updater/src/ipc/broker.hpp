// The body of `--service`: the long-running root process that owns "broker.lock", serves the
// control socket and looks after the one transaction of the journal. At start it settles
// what an earlier broker left: a download it ran is lost ("failed" with
// "UPDATE_DOWNLOAD_INTERRUPTED"), and a transaction being applied whose worker unit is not
// running gets its worker started again; only then does the socket exist. While it serves,
// every 5 seconds it starts the worker again of a transaction in progress that has not moved
// for 5 seconds and whose worker unit is not running.
//
// Runs `runtime` on the calling thread until it ends: success after SIGTERM or SIGINT, or
// the code of the first failure (every failure ends it; the unit's restart setting decides
// what comes next).
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "control_request.hpp"
#include "korvel/base/error.hpp"
#include "service/journal.hpp"
#include "service/staging.hpp"

namespace korvel::updater {

// Between the end of one supervision check and the next; also the idle time after which a
// transaction in progress without a running worker gets one again.
inline constexpr auto kSupervisionPeriod = std::chrono::seconds(5);

// One supervision check at wall-clock time `now` (whole seconds since the epoch, 0 for a
// clock before it): the journal's transaction in progress (not "downloading", "ready" or
// ended) gets its worker unit started again, and `worker_pid` 0 recorded, when its
// `updated_at` lies `kSupervisionPeriod` or more behind `now` (a later one counts as 0) and
// its unit is not running. The codes of the journal and of the worker's start.
base::Result<void> supervise_transaction(const Journal& journal, const ControlSystem& system,
                                         std::uint64_t now);

base::Result<void> run_broker(boost::asio::io_context& runtime, ControlSystem system = {},
                              StagingOptions staging = {});

}  // namespace korvel::updater
