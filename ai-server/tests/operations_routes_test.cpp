// The operations routes through the real router and request guard: the listing in id byte
// order, cancellation that only flags (also a finished operation) and saves the registry, the
// scope chosen by the operation's kind once an administrator password is set, ids that exist
// kept from callers who could cancel nothing, and update operations, which go to the
// updater (not installed on a test machine).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/admin/operations_routes.hpp"
#include "korvel/server/core_state/operations_file.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/testing/files.hpp"
#include "route_answer.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::admin {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::json::JsonValue;

// Gives each test its own data directory, loaded state and complete router, so requests pass the
// same guard and handlers as on a running server.
class OperationsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can dereference
    // `state` without checking it.
    auto loaded = fixtures::load_state(temp / "data", clock);
    ASSERT_TRUE(loaded) << loaded.error().code;
    state.emplace(std::move(*loaded));
    app = startup::build_router(*state);
  }

  // Puts the record straight into memory, past the conflict check of a normal start and without
  // writing operations.json. A file found later was therefore written by the route under test.
  void add(const std::string& id, core_state::OperationKind kind,
           core_state::OperationStatus status = core_state::OperationStatus::running) {
    core_state::Operation operation;
    operation.id = id;
    operation.kind = kind;
    operation.target = "t";
    operation.status = status;
    operation.phase = "preparing";
    (*state)->records.lock()->operations[id] = operation;
  }

  // An administrator password, and one client key per scope named "<scope>-key".
  void protect() {
    // The guard object keeps the records locked until this function returns, so password and keys
    // appear together.
    auto records = (*state)->records.lock();
    records->security.admin_username = "admin";
    // No test logs in with this password. Having a hash set is what matters: without `protect()`
    // the routes answer callers that send no key.
    records->security.password_hash =
        "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$"
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    for (const std::string scope : {"read", "download", "configure", "admin"}) {
      security::ClientKey key;
      key.id = scope + "-key";
      key.name = key.id;
      // The record holds the hash of the token, while `call` sends the token itself. Both build it
      // from the scope name, so passing "read" sends "Bearer read-token".
      key.hash = base::crypto::sha256_hex(scope + "-token");
      // One scope per key, so an accepted request shows that this very scope was enough.
      key.scopes = {scope};
      records->security.clients[key.id] = key;
    }
  }

  // `token` is a scope name from `protect()`, not the full token; an empty one sends no
  // authorization header.
  fixtures::Answer call(beast_http::verb method, const std::string& target,
                        const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token + "-token");
    auto request = fixtures::loopback_request(method, target, headers);
    asio::io_context io;
    // The coroutine makes progress only inside `io.run()` on this same thread, so `get()` has to
    // come after it or it would block forever. `get()` also rethrows an exception that left the
    // handler. `request` stays in scope until the run is over.
    auto future = asio::co_spawn(io, app(*request), asio::use_future);
    io.run();
    auto response = future.get();
    return {static_cast<unsigned>(response.status), response.body};
  }
  fixtures::Answer cancel(const std::string& id, const std::string& token = "") {
    return call(beast_http::verb::delete_, "/api/v1/operations/" + id, token);
  }

  // Members are destroyed in reverse order, so the router and state go before the clock and the
  // folder they were built with. Keep the folder and clock declared first.
  testing::TempFolder temp;
  base::ManualClock clock{
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  std::optional<state::AppState> state;
  base::http::Handler app;
};

// Ids are added as b, a, ab, B and must come back as B, a, ab, b: uppercase bytes sort before
// lowercase ones, and a prefix sorts before the longer id.
TEST_F(OperationsRoutes, ListsInIdByteOrder) {
  EXPECT_EQ(call(beast_http::verb::get, "/api/v1/operations").body, R"({"data":[]})");
  for (const std::string id : {"b", "a", "ab", "B"})
    add(id, core_state::OperationKind::install);
  const JsonValue listed = call(beast_http::verb::get, "/api/v1/operations").json();
  std::vector<std::string> ids;
  for (const auto& operation : listed["data"])
    ids.push_back(operation["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b"}));
  // The first entry is "B" after sorting. It exists already, so `operator[]` adds nothing to the
  // registry here.
  EXPECT_EQ(listed["data"][0],
            base::json::to_json_value((*state)->records.lock()->operations["B"]));
}

TEST_F(OperationsRoutes, CancelFlagsAndSaves) {
  add("running", core_state::OperationKind::storage);
  add("done", core_state::OperationKind::install, core_state::OperationStatus::completed);
  EXPECT_EQ(cancel("running").body, R"({"accepted":true})");
  EXPECT_EQ(cancel("done").outcome(), "200");
  EXPECT_EQ(cancel("nothing").outcome(), "400 UNKNOWN_OPERATION");

  // The outer `value()` unwraps the read result, the inner one the optional that is empty when
  // there is no file. Since `add` writes nothing, the file must come from the cancel requests.
  const auto stored = core_state::read_operations(temp / "data").value().value();
  EXPECT_TRUE(stored.at("running").cancelled);
  // Cancelling is a request to the running work: the flag is set, and the status stays as it was
  // until the operation is finished.
  EXPECT_EQ(stored.at("running").status, core_state::OperationStatus::running);
  EXPECT_TRUE(stored.at("done").cancelled);
  EXPECT_EQ(stored.at("done").status, core_state::OperationStatus::completed);
}

TEST_F(OperationsRoutes, ScopeFollowsTheKind) {
  protect();
  add("install", core_state::OperationKind::install);
  add("storage", core_state::OperationKind::storage);
  add("calibration", core_state::OperationKind::calibration);
  add("tls", core_state::OperationKind::tls);
  struct Case {
    std::string id;
    std::string token;
    std::string expected;
  };
  // Install needs the download scope, storage and calibration need configure, and tls needs admin.
  // No key gives 401, a key without the right scope 403. For an id that does not exist, a read key
  // gets 403 because that scope cancels no kind, while a download key, which could cancel
  // installs, gets the 400.
  const std::vector<Case> cases{
      {"install", "download", "200"},
      {"storage", "download", "403 ACCESS_DENIED"},
      {"storage", "configure", "200"},
      {"calibration", "configure", "200"},
      {"calibration", "download", "403 ACCESS_DENIED"},
      {"tls", "configure", "403 ACCESS_DENIED"},
      {"tls", "admin", "200"},
      {"install", "", "401 ACCESS_DENIED"},
      // Whether an id exists is not told to a caller who could cancel nothing.
      {"nothing", "read", "403 ACCESS_DENIED"},
      {"nothing", "", "401 ACCESS_DENIED"},
      {"nothing", "download", "400 UNKNOWN_OPERATION"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cancel(c.id, c.token).outcome(), c.expected) << c.id << " " << c.token;
  // Listing has a lower bar than cancelling: the read key is enough, but some key is required.
  EXPECT_EQ(call(beast_http::verb::get, "/api/v1/operations", "read").outcome(), "200");
  EXPECT_EQ(call(beast_http::verb::get, "/api/v1/operations").outcome(), "401 ACCESS_DENIED");
}

TEST_F(OperationsRoutes, UpdatesGoToTheUpdater) {
  const std::string id = "0f0f0f0f-0000-4000-8000-000000000001";
  add("not-a-uuid", core_state::OperationKind::update);
  add(id, core_state::OperationKind::update);
  // The record exists, yet its id is not a UUID, so the request is answered as unknown before the
  // updater is contacted.
  EXPECT_EQ(cancel("not-a-uuid").outcome(), "400 UNKNOWN_OPERATION");
  // No updater listens here: its connection failure, and the record is left to the update.
  EXPECT_EQ(cancel(id).outcome(), "503 UPDATER_NOT_INSTALLED");
  EXPECT_FALSE((*state)->records.lock()->operations.at(id).cancelled);
}

// Accepted are the hyphenated form, bare or in braces or after "urn:uuid:", and plain hex digits
// without hyphens. Letter case does not matter, in the digits or in the prefix.
TEST(UuidText, AcceptedSpellings) {
  for (const char* good :
       {"0f0f0f0f-0000-4000-8000-000000000001", "0F0F0F0F00004000800000000000000A",
        "{0f0f0f0f-0000-4000-8000-000000000001}", "urn:uuid:0f0f0f0f-0000-4000-8000-000000000001",
        "URN:UUID:0F0F0F0F-0000-4000-8000-000000000001"})
    EXPECT_TRUE(is_uuid_text(good)) << good;
  // Near misses of the accepted forms: a digit short, a "g" among the hex digits, an unclosed
  // brace, an underscore for a hyphen, the prefix before an unhyphenated id, and parentheses
  // instead of braces.
  for (const char* bad :
       {"", "0f0f0f0f-0000-4000-8000-00000000000", "0f0f0f0f00004000800000000000000g",
        "{0f0f0f0f-0000-4000-8000-000000000001", "0f0f0f0f-0000-4000-8000_000000000001",
        "urn:uuid:0f0f0f0f00004000800000000000000a", "(0f0f0f0f-0000-4000-8000-000000000001)"})
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

}  // namespace
}  // namespace korvel::server::admin
