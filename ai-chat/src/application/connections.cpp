/*
 * Takes a server connection from a test to its use as the current one. A test builds a client for
 * the given address and key, runs discovery under a time limit and parks both under a ticket.
 * Saving looks the ticket up, writes the keyring entry and then the settings, and only after that
 * replaces the connection, discovery record and secret status in the backend. At startup the
 * stored record and its keyring secret are turned back into a client. `settings_lock` covers a
 * whole save, while the other shared fields are locked one by one for short spans.
 */
#include "korvel/chat/application/connections.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/chat/application/snapshot.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/transport/discovery.hpp"
#include "korvel/chat/transport/server_url.hpp"

namespace korvel::chat::application {

namespace asio = boost::asio;
using base::json::JsonValue;

// A chat stays tied to the connection id it was created under, so after a switch to another id its
// chats fail here instead of getting a client for a different server.
Result<SharedConnection> connection_for_chat(Backend& backend, std::string_view chat_id) {
  SharedConnection current = KORVEL_TRY(require_connection(backend));
  const store::ChatSummary chat = KORVEL_TRY(store::read_chat(*backend.store, chat_id));
  if (chat.connection_id != current->stored().id) return base::fail("CHAT_CONNECTION_CHANGED");
  return current;
}

asio::awaitable<Result<JsonValue>> discover_within_limit(SharedConnection connection) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kDiscoveryLimit);
  auto outcome = co_await (transport::discover_server(std::move(connection)) ||
                           limit.async_wait(asio::use_awaitable));
  // Whichever side finishes first cancels the other. Index 1 means the timer ran out; index 0
  // carries discovery's own result, which may itself be an error.
  if (outcome.index() == 1) co_return base::fail("SERVER_TIMEOUT");
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<Result<JsonValue>> test_connection(std::shared_ptr<Backend> backend,
                                                   ConnectionTestRequest request) {
  // Kept in the coroutine frame, so the permit spans the network wait below. A test that gets none
  // fails at once instead of queueing.
  auto permit = backend->test_permits.try_acquire();
  if (!permit) co_return base::fail("CONNECTION_TEST_LIMIT");
  const std::string url = KORVEL_CO_TRY(transport::check_server_url(request.url));

  SharedConnection base_connection;
  // A ticket names an earlier test whose key may be reused. An unknown ticket leaves
  // `base_connection` null, which matters only when the key is to be kept.
  if (request.base_ticket) {
    auto tests = backend->connection_tests.lock();
    if (const auto found = tests->find(*request.base_ticket); found != tests->end())
      base_connection = found->second.connection;
  } else {
    base_connection = *backend->current_connection.lock();
  }

  store::Connection stored;
  std::string key;
  if (request.keep_key && !request.key) {
    // The key goes only to the server it was given for.
    if (!base_connection || base_connection->stored().url != url)
      co_return base::fail("CONNECTION_KEY_NOT_REUSABLE");
    // A kept key keeps its id as well, so saving updates the same keyring entry. A newly given key
    // gets a new id, and save_connection then drops the entry of the old one.
    stored.id = base_connection->stored().id;
    key = base_connection->key();
  } else {
    stored.id = store::new_record_id();
    key = request.key.value_or(std::string());
  }
  stored.url = url;
  stored.has_key = !key.empty();
  stored.remembered = false;
  SharedConnection tested =
      KORVEL_CO_TRY(transport::build_http_client(stored, std::move(key), backend->client_options));

  auto discovered = co_await discover_within_limit(tested);
  JsonValue discovery = KORVEL_CO_TRY(std::move(discovered));

  const std::string ticket = store::new_record_id();
  JsonValue reply = JsonValue::object();
  {
    auto tests = backend->connection_tests.lock();
    // Counted under the same lock as the insertion, so tests that end together cannot push the map
    // past its limit.
    if (tests->size() >= kMaxConnectionTickets) co_return base::fail("CONNECTION_TEST_LIMIT");
    reply["ticket"] = ticket;
    reply["discovery"] = discovery;
    // The reply has to be filled before the emplace below, which moves `tested` and `discovery`
    // away.
    reply["connection"] = store::connection_to_json(tested->stored());
    tests->emplace(ticket, ConnectionTest{std::move(tested), std::move(discovery)});
  }
  co_return reply;
}

Result<JsonValue> save_connection(Backend& backend, const std::string& ticket, bool remember,
                                  std::optional<store::Preferences> preferences) {
  std::lock_guard settings(backend.settings_lock);
  store::Preferences chosen = KORVEL_TRY(store::load_preferences(*backend.store));
  if (preferences) chosen = std::move(*preferences);
  KORVEL_TRY(store::validate_preferences(chosen));

  ConnectionTest test;
  {
    auto tests = backend.connection_tests.lock();
    const auto found = tests->find(ticket);
    if (found == tests->end()) return base::fail("CONNECTION_TEST_EXPIRED");
    // Copied, not taken out: if a later step fails, the ticket is still there for another try.
    test = found->second;
  }
  store::Connection stored = test.connection->stored();
  std::string status = stored.has_key ? "session" : "none";
  bool key_stored_now = false;
  if (stored.has_key && remember) {
    // The keyring comes before the settings, so a refused key ends the save while the stored
    // settings and the current connection are still the old ones.
    KORVEL_TRY(backend.keyring->store(stored.id, test.connection->key()));
    stored.remembered = true;
    key_stored_now = true;
    status = "vault";
  } else {
    stored.remembered = false;
  }
  SharedConnection old = *backend.current_connection.lock();
  SharedConnection fresh = transport::snapshot_connection(*test.connection, stored);

  if (auto written = store::store_connection_settings(*backend.store, chosen, stored); !written) {
    // An entry the old connection still relies on stays.
    const bool old_keeps_entry = old && old->stored().id == stored.id && old->stored().remembered;
    if (key_stored_now && !old_keeps_entry) backend.keyring->remove(stored.id);
    return std::unexpected(written.error());
  }
  *backend.current_connection.lock() = fresh;
  // The ticket is spent only once the settings are written.
  backend.connection_tests.lock()->erase(ticket);
  *backend.discovery.lock() = std::move(test.discovery);
  *backend.secret_status.lock() = status;
  if (old && old->stored().id != stored.id) backend.keyring->remove(old->stored().id);
  // Covers the case where the id stays the same: a connection saved earlier with its key
  // remembered and now without must not leave the key behind, and the check above skips equal ids.
  if (!stored.remembered) backend.keyring->remove(stored.id);
  return state_snapshot(backend);
}

Result<StartupConnection> load_current_connection(store::ChatStore& store, Keyring& keyring,
                                                  base::http::ClientOptions options) {
  auto remembered = KORVEL_TRY(store::load_remembered_connection(store));
  StartupConnection result;
  // With nothing stored this is a normal start without a connection, not an error.
  if (!remembered) return result;
  store::Connection stored = std::move(*remembered);
  std::string key;
  if (stored.has_key && stored.remembered) {
    auto secret = keyring.read(stored.id);
    // A secret the key rules refuse is as good as none: the user gives the key again.
    if (secret && transport::build_http_client(stored, *secret, options)) {
      key = std::move(*secret);
      result.secret_status = "vault";
    } else {
      // Changes only the record in memory; the store is not written here. The client is then built
      // with an empty key.
      stored.remembered = false;
      result.secret_status = "required";
    }
  } else if (stored.has_key) {
    // The key was held for the session only, so it did not outlive the earlier process.
    result.secret_status = "required";
  }
  result.connection = KORVEL_TRY(transport::build_http_client(stored, std::move(key), options));
  return result;
}

}  // namespace korvel::chat::application
