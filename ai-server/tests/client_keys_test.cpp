// The client key routes and the capabilities document through the real router and request
// guard over a temporary data directory: request checks, the key limit, revocation, what is
// shown and what is stored, storage failures, and the exact bytes of the document.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/http/front.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/testing/files.hpp"
#include "route_answer.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::admin {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::http::Request;
using base::http::Response;
using base::json::JsonValue;

// Shared by the stored records and the session that set_password starts, and compared again after
// a key is created to show that it has not moved.
constexpr std::uint64_t kRevision = 3;
// The manual clock starts here and no test moves it, so created_at can be compared exactly.
constexpr std::uint64_t kNow = 1700000000;
constexpr const char* kSessionToken = "administrator-session-token";

using fixtures::Answer;

// Drives the routes through send and looks at or changes the records behind them directly, under
// their lock. Each test gets a fresh instance, hence an empty folder and no keys. Until
// set_password is called, a caller without a token may manage keys.
class ClientKeys : public ::testing::Test {
 protected:
  ClientKeys() : clock(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))) {
    core_state::CoreState records;
    records.settings.access = core::Access::local;
    // The same port as in the "localhost:32180" that send passes with its requests; change both
    // together.
    records.settings.port = 32180;
    records.security.revision = kRevision;
    records.security.secret = std::string(43, 's');
    // The state is built in place once the records are filled in, which is why it is optional. The
    // router is built from that object, so state must not be replaced while app is in use.
    state.emplace(fixtures::make_state(dir.path(), std::move(records), clock));
    app = startup::build_router(*state);
  }

  // Turns password protection on and starts an administrator session.
  void set_password() {
    {
      // The inner block ends the lock before the session is started. No test here logs in with the
      // password; administrator calls present the session token instead.
      auto records = state.value()->records.lock();
      records->security.admin_username = "admin";
      records->security.password_hash =
          "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$"
          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    }
    // The revision and time match the stored records and the clock. A failed ASSERT leaves this
    // helper only, so the calling test would still run on.
    ASSERT_TRUE(
        state.value()->sessions.start_session(kSessionToken, "csrf", kRevision, "127.0.0.1", kNow));
  }

  // Puts a key record straight into memory.
  void put_key(const std::string& id, const std::string& token, std::vector<std::string> scopes,
               bool revoked = false) {
    // Bypasses the create route: nothing is written to security.json and no limit or scope check
    // applies. The token's digest is stored, so sending that token as bearer finds this key. An id
    // already present is overwritten.
    auto records = state.value()->records.lock();
    security::ClientKey key;
    key.id = id;
    key.name = id;
    key.hash = base::crypto::sha256_hex(token);
    key.scopes = std::move(scopes);
    key.revoked = revoked;
    records->security.clients[id] = key;
  }

  // Returns a copy taken under the lock, so tests can compare keys while later requests change the
  // records.
  std::map<std::string, security::ClientKey> stored_keys() {
    auto records = state.value()->records.lock();
    return records->security.clients;
  }

  // Runs one request to its end on an io_context of its own, so calls in a test happen strictly
  // one after another. The bearer may be a client key or the session token; both travel in the
  // same header.
  Answer send(beast_http::verb method, std::string target, std::string body = {},
              std::optional<std::string> bearer = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (bearer) headers.emplace_back("authorization", "Bearer " + *bearer);
    auto request =
        fixtures::loopback_request(method, target, headers, std::move(body), "localhost:32180");
    asio::io_context io;
    auto future = asio::co_spawn(io, app(*request), asio::use_future);
    // Must come before get(): nothing else drives this context, so the future would never become
    // ready. An exception thrown by the handler comes out of get() and fails the test.
    io.run();
    Response response = future.get();
    return {static_cast<unsigned>(response.status), response.body};
  }

  Answer create(std::string body, std::optional<std::string> bearer = std::nullopt) {
    return send(beast_http::verb::post, "/api/v1/clients", std::move(body), std::move(bearer));
  }
  Answer list(std::optional<std::string> bearer = std::nullopt) {
    return send(beast_http::verb::get, "/api/v1/clients", {}, std::move(bearer));
  }
  // The id goes into the path as it stands, without escaping, so a test can send "%20" in encoded
  // form.
  Answer revoke(const std::string& id, std::optional<std::string> bearer = std::nullopt) {
    return send(beast_http::verb::delete_, "/api/v1/clients/" + id, {}, std::move(bearer));
  }

  std::filesystem::path security_path() const { return dir / "security.json"; }

  testing::TempFolder dir;
  base::ManualClock clock;
  std::optional<state::AppState> state;
  base::http::Handler app;
};

std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t k = 0; k < times; ++k)
    text += unit;
  return text;
}

// The name passes through the JSON writer and is escaped, so a tab or a quote stays valid. The
// scopes are pasted in as raw JSON, brackets included.
std::string new_client(std::string_view name, std::string_view scopes) {
  return R"({"name":)" + JsonValue(std::string(name)).dump() + R"(,"scopes":)" +
         std::string(scopes) + "}";
}

TEST_F(ClientKeys, CreationChecksTheRequest) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  // Shows that the limit of 128 counts bytes, not characters: 43 of these make 3 * 43 = 129 bytes
  // and are refused, while 128 ASCII letters pass.
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // Text that is not JSON gives 400 INVALID_REQUEST, JSON of the wrong shape gives 422, and a
  // well-shaped body with a refused value gives 400 INVALID_CLIENT. At most five scopes are taken,
  // and repeats count: the sixth entry is refused although it only repeats "read".
  const Case cases[] = {
      {"two spaces", new_client("  ", R"(["read"])"), "400 INVALID_CLIENT"},
      {"no-break space and tab only", new_client("\xC2\xA0\t", R"(["read"])"),
       "400 INVALID_CLIENT"},
      {"empty name", new_client("", R"(["read"])"), "400 INVALID_CLIENT"},
      {"128 ASCII bytes", new_client(repeat("a", 128), R"(["read"])"), "200"},
      {"129 bytes in 43 characters", new_client(repeat(euro, 43), R"(["read"])"),
       "400 INVALID_CLIENT"},
      {"128 bytes with spaces around", new_client(" " + repeat("b", 126) + " ", R"(["read"])"),
       "200"},
      {"no scopes", new_client("k", "[]"), "400 INVALID_CLIENT"},
      {"five scopes", new_client("k", R"(["read","admin","download","inference","configure"])"),
       "200"},
      {"six scopes",
       new_client("k", R"(["read","admin","download","inference","configure","read"])"),
       "400 INVALID_CLIENT"},
      {"caller scope public", new_client("k", R"(["public"])"), "400 INVALID_CLIENT"},
      {"letter case", new_client("k", R"(["Read"])"), "400 INVALID_CLIENT"},
      {"one unknown among known", new_client("k", R"(["read","write"])"), "400 INVALID_CLIENT"},
      {"repeated scope", new_client("k", R"(["read","read"])"), "200"},
      {"unknown field", R"({"name":"k","scopes":["read"],"x":1})", "422 INVALID_REQUEST"},
      {"no scopes field", R"({"name":"k"})", "422 INVALID_REQUEST"},
      {"scopes not texts", R"({"name":"k","scopes":[1]})", "422 INVALID_REQUEST"},
      {"not JSON", "{", "400 INVALID_REQUEST"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(create(c.body).outcome(), c.expected) << c.what;
}

TEST_F(ClientKeys, BodyIsReadBeforeRightsAndRightsBeforeChecks) {
  set_password();
  // Anonymous caller: a malformed body is refused as such, a well-formed one for the caller.
  EXPECT_EQ(create(R"({"name":"k","scopes":["read"],"extra":true})").outcome(),
            "422 INVALID_REQUEST");
  EXPECT_EQ(create(R"({"name":"k"})").outcome(), "422 INVALID_REQUEST");
  // This body would fail the name and scope checks, so a 401 shows that the caller's rights are
  // decided before the values are looked at.
  EXPECT_EQ(create(new_client("  ", "[]")).outcome(), "401 ACCESS_DENIED");
  // A key without "admin" is known, hence 403.
  put_key("reader", "reader-token", {"read", "configure"});
  EXPECT_EQ(create(new_client("  ", "[]"), "reader-token").outcome(), "403 ACCESS_DENIED");
  EXPECT_EQ(list("reader-token").outcome(), "403 ACCESS_DENIED");
  EXPECT_EQ(revoke("reader", "reader-token").outcome(), "403 ACCESS_DENIED");
  EXPECT_EQ(list().outcome(), "401 ACCESS_DENIED");
  EXPECT_EQ(revoke("reader").outcome(), "401 ACCESS_DENIED");
  // One key, still active: none of the refused creations added a record and the refused
  // revocations changed nothing.
  EXPECT_TRUE(stored_keys().size() == 1 && !stored_keys().at("reader").revoked);
  // The administrator's session and a key holding "admin" both pass.
  EXPECT_EQ(create(new_client("  ", "[]"), kSessionToken).outcome(), "400 INVALID_CLIENT");
  put_key("boss", "boss-token", {"admin"});
  EXPECT_EQ(create(new_client("k", R"(["read"])"), "boss-token").outcome(), "200");
  EXPECT_EQ(list(kSessionToken).outcome(), "200");
}

TEST_F(ClientKeys, KeyIsShownOnceAndStoredAsItsDigest) {
  // Outer spaces and the repeated scope are there to prove that both are kept as sent, neither
  // trimmed nor merged.
  const Answer created = create(new_client(" Build bot ", R"(["read","read"])"));
  ASSERT_EQ(created.status, 200u);
  const JsonValue answer = created.json();
  ASSERT_EQ(answer.size(), 2u);
  const std::string id = answer.at("id");
  const std::string key = answer.at("key");
  // Comparing the whole body fixes the member order as well as the content.
  EXPECT_EQ(created.body, R"({"id":")" + id + R"(","key":")" + key + R"("})");
  // 36 is the length of a hyphenated UUID; index 14 is the first digit of its third group (8 + 1 +
  // 4 + 1), which holds the version.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_EQ(key.size(), 43u);

  // The full listing is spelled out, so a field added to it, such as the digest, would fail here.
  const Answer listed = list();
  EXPECT_EQ(listed.body, R"({"data":[{"id":")" + id +
                             R"(","name":" Build bot ","scopes":["read","read"],"created_at":)" +
                             std::to_string(kNow) +
                             R"(,"revoked":false,"preferred_model":null}]})");

  const std::string digest = base::crypto::sha256_hex(key);
  const std::string file = testing::read_file(security_path());
  // The file holds the digest but not the key, and the listing does not reveal the digest either.
  // The creation answer is therefore the one place to read the key.
  EXPECT_NE(file.find(digest), std::string::npos);
  EXPECT_EQ(file.find(key), std::string::npos);
  EXPECT_EQ(listed.body.find(digest), std::string::npos);
  auto reread = security::parse_security_json(file);
  ASSERT_TRUE(reread);
  // Whole records are compared, so a field lost in writing or reading shows up, not just a wrong
  // digest.
  EXPECT_EQ(reread->clients, stored_keys());
  EXPECT_EQ(reread->revision, kRevision);  // keys do not move the credential revision
}

TEST_F(ClientKeys, ListIsInIdOrder) {
  EXPECT_EQ(list().body, R"({"data":[]})");
  std::vector<std::string> ids;
  for (int k = 0; k < 3; ++k)
    ids.push_back(create(new_client("k" + std::to_string(k), R"(["read"])")).json().at("id"));
  // Ids are generated, so the expected order comes from sorting them and not from the order of
  // creation.
  std::ranges::sort(ids);
  const JsonValue listed = list().json().at("data");
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_EQ(listed[k].at("id"), ids[k]);
}

TEST_F(ClientKeys, LimitCountsRevokedKeys) {
  // One short of the limit, with the 500 even-numbered keys revoked. The next creation makes 1000
  // and passes; the one after it is refused, though about half the keys are no longer usable.
  for (int k = 0; k < 999; ++k)
    put_key("id-" + std::to_string(k), "token-" + std::to_string(k), {"read"}, k % 2 == 0);
  EXPECT_EQ(create(new_client("last", R"(["read"])")).outcome(), "200");
  EXPECT_EQ(create(new_client("one too many", R"(["read"])")).outcome(), "409 CLIENT_LIMIT");
  {
    // Even with every key revoked the limit holds, so revoking does not make room for a new key.
    auto records = state.value()->records.lock();
    for (auto& [id, key] : records->security.clients)
      key.revoked = true;
  }
  EXPECT_EQ(create(new_client("one too many", R"(["read"])")).outcome(), "409 CLIENT_LIMIT");
  EXPECT_EQ(stored_keys().size(), 1000u);
}

TEST_F(ClientKeys, RevocationKeepsTheRecordAndWritesEachTime) {
  const JsonValue created = create(new_client("k", R"(["read"])")).json();
  const std::string id = created.at("id");
  const Answer first = revoke(id);
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"revoked":true})");
  EXPECT_TRUE(stored_keys().at(id).revoked);
  // Checked in the file as well as in memory, because a flag set in memory alone would be lost on
  // a restart.
  EXPECT_TRUE(
      security::parse_security_json(testing::read_file(security_path()))->clients.at(id).revoked);

  // A second revocation answers the same and writes the file again.
  std::filesystem::remove(security_path());
  EXPECT_EQ(revoke(id).body, R"({"revoked":true})");
  EXPECT_TRUE(std::filesystem::exists(security_path()));

  // Removed once more so that the check after the loop can tell whether a refused revocation wrote
  // anything.
  std::filesystem::remove(security_path());
  std::string upper = id;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The id in capitals is unknown too: ids are matched by exact letter case. The second is well
  // formed but was never created.
  const std::string unknown[] = {upper, "00000000-0000-4000-8000-000000000000", "%20"};
  for (const auto& other : unknown)
    EXPECT_EQ(revoke(other).outcome(), "400 UNKNOWN_CLIENT") << other;
  EXPECT_FALSE(std::filesystem::exists(security_path()));  // nothing written

  const JsonValue listed = list().json().at("data");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("revoked"), true);
}

TEST_F(ClientKeys, RevokedKeyCallsAsAnonymous) {
  set_password();
  const JsonValue made = create(new_client("reader", R"(["read"])"), kSessionToken).json();
  const std::string id = made.at("id");
  const std::string key = made.at("key");
  // Usable from the very next request.
  EXPECT_EQ(send(beast_http::verb::get, "/api/v1/status", {}, key).outcome(), "200");
  // A valid key without "admin" gets 403; after its revocation the same call gets 401, just like a
  // call with no key.
  EXPECT_EQ(list(key).outcome(), "403 ACCESS_DENIED");
  EXPECT_EQ(revoke(id, kSessionToken).outcome(), "200");
  EXPECT_EQ(send(beast_http::verb::get, "/api/v1/status", {}, key).outcome(), "401 ACCESS_DENIED");
  EXPECT_EQ(list(key).outcome(), "401 ACCESS_DENIED");
  // The administrator's session lives on.
  EXPECT_EQ(list(kSessionToken).outcome(), "200");
}

TEST_F(ClientKeys, UnwritableFileLeavesEverythingAsItWas) {
  // Creates one key while storage works, so there is a record to revoke and a file to replace.
  const std::string id = create(new_client("kept", R"(["read"])")).json().at("id");
  const std::string before_list = list().body;
  // A folder in the file's place: the atomic replace cannot land.
  std::filesystem::remove(security_path());
  // The inner folder keeps the outer one from being empty, so a plain remove could not clear the
  // way.
  std::filesystem::create_directories(security_path() / "blocker");
  EXPECT_EQ(create(new_client("lost", R"(["read"])")).outcome(), "500 STORAGE_UNAVAILABLE");
  EXPECT_EQ(revoke(id).outcome(), "500 STORAGE_UNAVAILABLE");
  // Neither failed request may leave a trace in memory: the lost key is not listed and the kept
  // one is not marked revoked.
  EXPECT_EQ(list().body, before_list);
  EXPECT_FALSE(stored_keys().at(id).revoked);
}

// The build must define KORVEL_GOLDEN_DIR as the folder of the expected files.
std::string golden(const char* name) {
  return testing::read_file(std::filesystem::path(KORVEL_GOLDEN_DIR) / name);
}

TEST_F(ClientKeys, CapabilitiesDocumentIsExact) {
  const Answer first = send(beast_http::verb::get, "/api/v1/capabilities");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, golden("capabilities.json"));
  EXPECT_EQ(send(beast_http::verb::get, "/api/v1/capabilities").body, first.body);
  // Ties the document to the constant: changing the limit without the golden file makes this or
  // the comparison above fail.
  EXPECT_EQ(first.json().at("max_body_bytes"), http::request_body_limit);
}

TEST_F(ClientKeys, CapabilitiesNeedInferenceOnlyWhenKeysAreRequired) {
  set_password();
  put_key("reader", "reader-token", {"read"});
  put_key("inference", "inference-token", {"inference"});
  put_key("admin", "admin-token", {"admin"});
  const auto outcome = [&](std::optional<std::string> bearer) {
    return send(beast_http::verb::get, "/api/v1/capabilities", {}, std::move(bearer)).outcome();
  };
  // An administrator password alone does not close the document.
  EXPECT_EQ(outcome(std::nullopt), "200");
  EXPECT_EQ(outcome("reader-token"), "200");
  {
    auto records = state.value()->records.lock();
    // Changed in memory between requests; the router built in the constructor picks it up without
    // being rebuilt.
    records->settings.require_client_keys = true;
  }
  EXPECT_EQ(outcome(std::nullopt), "401 ACCESS_DENIED");
  EXPECT_EQ(outcome("reader-token"), "403 ACCESS_DENIED");
  EXPECT_EQ(outcome("inference-token"), "200");
  // "admin" is enough without "inference", while the reader key is recognised but refused with
  // 403.
  EXPECT_EQ(outcome("admin-token"), "200");
  EXPECT_EQ(outcome(std::string(kSessionToken)), "200");
}

}  // namespace
}  // namespace korvel::server::admin
