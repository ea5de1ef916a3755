/*
 * Assembles the program's shared state at start-up, hands out its current server connection, and
 * stops its running work. The store opens first, because the saved connection is loaded from it.
 * Stopping only signals the probes and replies; each leaves its map by itself, so tasks_idle can
 * turn true some time after stop_all_tasks returns.
 */
#include "korvel/chat/application/backend.hpp"

#include "korvel/chat/application/connections.hpp"

namespace korvel::chat::application {

// Copies the shared pointer under the lock, so the caller's connection stays alive if another
// replaces it meanwhile.
Result<SharedConnection> require_connection(Backend& backend) {
  SharedConnection current = *backend.current_connection.lock();
  if (!current) return std::unexpected(Error{"CONNECTION_REQUIRED", 0});
  return current;
}

Result<std::shared_ptr<Backend>> build_backend(const std::filesystem::path& data_directory,
                                               std::shared_ptr<Frontend> frontend,
                                               std::shared_ptr<Keyring> keyring,
                                               base::http::ClientOptions client_options) {
  auto backend = std::make_shared<Backend>();
  backend->store = KORVEL_TRY(store::open_store(data_directory));
  // Needs the keyring and options here, before both are moved into the backend below.
  StartupConnection current =
      KORVEL_TRY(load_current_connection(*backend->store, *keyring, client_options));
  *backend->current_connection.lock() = std::move(current.connection);
  *backend->secret_status.lock() = std::move(current.secret_status);
  backend->frontend = std::move(frontend);
  backend->keyring = std::move(keyring);
  backend->client_options = std::move(client_options);
  return backend;
}

void stop_all_tasks(Backend& backend) {
  std::vector<base::CancellationSource> stops;
  for (const auto& [id, stop] : *backend.running_probes.lock())
    stops.push_back(stop);
  for (const auto& [id, stop] : *backend.replying.lock())
    stops.push_back(stop);
  // Outside the locks: a task woken here takes them to leave its map.
  for (auto& stop : stops)
    stop.cancel();
}

bool tasks_idle(Backend& backend) {
  // Both guards last until the full expression ends: with no replies, the probes lock is taken
  // while the replies lock is held, so code needing both must keep this order.
  return backend.replying.lock()->empty() && backend.running_probes.lock()->empty();
}

}  // namespace korvel::chat::application
