// The chat program's shared state: the store, the current connection and its secret status,
// the connections tested but not yet saved, the journal lock, the connections of journal
// entries, the running probes and replies, the current connection's discovery, the keyring,
// the front-end it reports to and the closing flags. One `Backend` lives for the program and
// is shared by every task (std::shared_ptr).
//
// Threads: every member may be used from any thread. The maps and the current connection are
// `Guarded` by short locks of their own: a lookup or an update only, never across a network
// wait and never two at once (`settings_lock` alone is held across a whole save, keyring and
// store work included, and taken before any other). `journal_lock` is the one lock held across
// server requests (FIFO; its guard releases it on every path). `store` is set before tasks start.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/base/async/async_mutex.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/async/permit.hpp"
#include "korvel/base/guarded.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/chat_guard.hpp"
#include "korvel/chat/application/frontend.hpp"
#include "korvel/chat/application/keyring.hpp"
#include "korvel/chat/store/chat_store.hpp"
#include "korvel/chat/store/messages.hpp"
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
  // "none", "session", "vault" or "required": what the program holds of the current key.
  base::Guarded<std::string> secret_status{std::string("none")};
  // A chat id -> the source whose cancellation stops its reply. Held by a send across its
  // own store work (preferences, the exchange), so the busy test, the limit and the entry
  // are one step; never taken while the store lock is held.
  base::Guarded<std::map<std::string, base::CancellationSource>> replying;
  // Final states of replies the store refused, written again by the close.
  base::Guarded<std::vector<store::ChatMessage>> unwritten_replies;
  // The paths the window's drop handler delivered since the last drag began, by the text
  // form the page sends back: only these may be imported from the page.
  base::Guarded<std::map<std::string, std::filesystem::path>> dropped_paths;
  // The managed installation's update locks; null outside one. Set before tasks start.
  std::shared_ptr<ChatGuard> chat_guard;
  // Serialises the saves of settings and connections.
  std::mutex settings_lock;
  // Connection tests running at once.
  base::Permit test_permits{4};
  // Where replies' and tasks' events go and who ends the program; never null once built.
  std::shared_ptr<Frontend> frontend;
  // The desktop keyring, called off the task threads (run_blocking).
  std::shared_ptr<Keyring> keyring;
  // The options of the HTTP clients a connection test builds.
  base::http::ClientOptions client_options = transport::chat_client_options();
  // The front-end has asked for its first snapshot.
  std::atomic<bool> frontend_ready{false};
  std::atomic<bool> closing{false};
  // A reply task could not store its final state; the first close after it says so, the
  // next one closes all the same (the next start marks what was left "interrupted").
  std::atomic<bool> history_write_failed{false};
  std::atomic<bool> history_failure_reported{false};
};

// The current connection, or CONNECTION_REQUIRED when there is none.
Result<SharedConnection> require_connection(Backend& backend);

// Opens the store (CHAT_ALREADY_RUNNING when another program holds the directory) and brings
// back the remembered connection, its key read from the keyring. No network request. Blocks
// on the store and the keyring: call it off the GUI thread.
Result<std::shared_ptr<Backend>> build_backend(
    const std::filesystem::path& data_directory, std::shared_ptr<Frontend> frontend,
    std::shared_ptr<Keyring> keyring,
    base::http::ClientOptions client_options = transport::chat_client_options());

// Asks every probe and reply to stop; their tasks leave the maps when they end.
void stop_all_tasks(Backend& backend);
// No reply and no probe runs.
bool tasks_idle(Backend& backend);

}  // namespace korvel::chat::application
