// The background task that sweeps the user file store while the server runs, so that expired,
// deleted and abandoned files leave the disk even when no request touches the store: each
// round waits 60 seconds of the store's clock after the previous one ended, then sweeps on the
// blocking pool, printing "FILE_CLEANUP_FAILED" on standard error when the sweep fails. It
// ends when `stop` is cancelled while it waits.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/server/files/store.hpp"

namespace korvel::server::files {

boost::asio::awaitable<void> file_cleanup_task(std::shared_ptr<FileStore> store,
                                               base::CancellationToken stop);

}  // namespace korvel::server::files
