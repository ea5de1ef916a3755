// Follows `tls/state.json` for writes by others than the server (an administrator, a restore),
// so that the request path can trust the record's snapshot instead of looking at the file on
// every request (tls_record.hpp). Watches the data directory for its `tls` folder and that
// folder for the state file (closed after writing, moved in or out, removed, its mode
// changed) and reads the file into the snapshot on each such change, on the blocking pool.
//
// Runs until cancelled (a background task of the server's run); the record must outlive it.
// When the system refuses the watches the task ends at once and the record goes on looking
// at the file on each read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/server/tls/tls_record.hpp"

namespace korvel::server::tls {

boost::asio::awaitable<void> follow_tls_state(TlsRecord& record);

}  // namespace korvel::server::tls
