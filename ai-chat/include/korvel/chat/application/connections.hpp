// The current connection and the two steps that change it: a test (address and key checked,
// discovery run, the connection kept under a ticket) and a save (stored, made current, its
// key kept in the keyring when asked). Also the connection read back at start.
//
// Codes: CONNECTION_REQUIRED, CHAT_CONNECTION_CHANGED, CONNECTION_TEST_LIMIT (4 tests running
// or 4 tickets held), INVALID_SERVER_URL, CONNECTION_KEY_NOT_REUSABLE, SERVER_TIMEOUT
// (discovery over 10 s), CONNECTION_TEST_EXPIRED, VAULT_UNAVAILABLE, and those of the store,
// the HTTP clients and discovery, passed on.
//
// Threads: any thread. `test_connection` holds one test permit and no lock across its wait;
// `save_connection` blocks (keyring and store) and holds `settings_lock` throughout: run it
// on a blocking pool, never on a task or GUI thread. The key never leaves in a reply.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/backend.hpp"

namespace korvel::chat::application {

inline constexpr std::size_t kMaxConnectionTickets = 4;
inline constexpr std::chrono::seconds kDiscoveryLimit{10};

// A new reference to the current connection of a chat: CHAT_CONNECTION_CHANGED when the chat
// was made for another.
Result<SharedConnection> connection_for_chat(Backend& backend, std::string_view chat_id);

// Discovery of the connection's server, abandoned after 10 s with SERVER_TIMEOUT.
boost::asio::awaitable<Result<base::json::JsonValue>> discover_within_limit(
    SharedConnection connection);

struct ConnectionTestRequest {
  std::string url;
  std::optional<std::string> key;
  bool keep_key = false;
  std::optional<std::string> base_ticket;
};

// {"ticket", "discovery", "connection"}.
boost::asio::awaitable<Result<base::json::JsonValue>> test_connection(
    std::shared_ptr<Backend> backend, ConnectionTestRequest request);

// The state snapshot after the save.
Result<base::json::JsonValue> save_connection(Backend& backend, const std::string& ticket,
                                              bool remember,
                                              std::optional<store::Preferences> preferences);

// The live connection of the remembered one, with its key from the keyring when it was
// remembered, and the secret status that goes with it. A secret the key rules refuse counts
// as one that could not be read.
struct StartupConnection {
  SharedConnection connection;
  std::string secret_status = "none";
};
Result<StartupConnection> load_current_connection(store::ChatStore& store, Keyring& keyring,
                                                  base::http::ClientOptions options);

}  // namespace korvel::chat::application
