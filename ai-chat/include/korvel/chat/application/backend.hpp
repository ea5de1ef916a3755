// The chat program's shared state, as far as the management of a server uses it: the current
// connection, the connections tested but not yet saved, the journal lock, the connections of
// journal entries, the running probes, the current connection's discovery and the closing
// flag. One `Backend` lives for the program and is shared by every task (std::shared_ptr).
//
// Threads: every member may be used from any thread. The maps and the current connection are
// `Guarded` by short locks of their own: a lookup or an update only, never across a network
// wait and never two at once. `journal_lock` is the one lock held across server requests
// (FIFO; its guard releases it on every path). `store` is set before tasks start.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "korvel/base/async/async_mutex.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/guarded.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/chat/store/chat_store.hpp"
#include "korvel/chat/transport/live_connection.hpp"

namespace korvel::chat::application {

using SharedConnection = std::shared_ptr<transport::LiveConnection>;

// A connection built and discovered by a connection test, kept under its ticket.
struct ConnectionTest {
  SharedConnection connection;
  base::json::JsonValue discovery;
};

struct Backend {
  std::shared_ptr<store::ChatStore> store;

  base::AsyncMutex journal_lock;
  // Journal reference -> the connection its operation runs on (memory only).
  base::Guarded<std::map<std::string, SharedConnection>> operation_connections;
  // A probe's request id -> the source whose cancellation stops it.
  base::Guarded<std::map<std::string, base::CancellationSource>> running_probes;
  base::Guarded<std::map<std::string, ConnectionTest>> connection_tests;
  // The last discovery of the current connection; null before the first.
  base::Guarded<base::json::JsonValue> discovery;
  base::Guarded<SharedConnection> current_connection;
  std::atomic<bool> closing{false};
};

// The current connection, or CONNECTION_REQUIRED when there is none.
Result<SharedConnection> require_connection(Backend& backend);

}  // namespace korvel::chat::application
