/*
 * Resolves callers from request headers, peer address and a change flag, and compares each result
 * as one line of text. All steps share one state, which holds three client keys, stored as token
 * digests, and a started session. The table runs first, while the clock stands at the session's
 * start and the security revision is 7. The later steps then move the clock and raise the
 * revision, so their order matters: each one sets up the single reason for which a session stops
 * counting.
 */
#include "korvel/server/http/caller.hpp"

#include <gtest/gtest.h>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::http {
namespace {

// The record keeps the SHA-256 text of the token, while the requests below send the plain token,
// so a match needs the resolver to hash what it receives.
security::ClientKey key(std::string id, std::string token, std::vector<std::string> scopes,
                        bool revoked = false) {
  security::ClientKey client;
  client.id = std::move(id);
  // Built from client.id because id has already been moved from on the line above.
  client.name = "client " + client.id;
  client.hash = base::crypto::sha256_hex(token);
  client.scopes = std::move(scopes);
  client.revoked = revoked;
  return client;
}

TEST(Caller, CredentialsDecideWhoCalls) {
  korvel::testing::TempFolder dir;
  base::ManualClock clock;
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  core_state::CoreState records;
  // Must equal the revision given to start_session below. The last step raises it to 8 to make a
  // session stale.
  records.security.revision = 7;
  for (auto client : {key("c1", "reader-token", {"read"}), key("c2", "admin-token", {"admin"}),
                      key("c3", "revoked-token", {"read"}, true)}) {
    records.security.clients.emplace(client.id, client);
  }
  auto state = fixtures::make_state(dir.path(), std::move(records), clock);
  const std::uint64_t now = 1'800'000'000;
  ASSERT_TRUE(state->sessions.start_session("session-token", "csrf", 7, "127.0.0.1", now));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> peer;
    bool state_changing;
    std::string expected;  // identity, scopes and flags, or the error code
  };
  const Case cases[] = {
      {"anonymous", {}, "192.0.2.4", false, "ip:192.0.2.4 [] admin=0 auth=0 local=0"},
      {"unknown peer", {}, std::nullopt, false, "ip:local [] admin=0 auth=0 local=0"},
      {"loopback anonymous", {}, "127.0.0.1", false, "ip:127.0.0.1 [] admin=0 auth=0 local=1"},
      {"reader key",
       {{"authorization", "Bearer reader-token"}},
       "192.0.2.4",
       false,
       "key:c1 [read] admin=0 auth=1 local=0"},
      {"admin key",
       {{"authorization", "Bearer admin-token"}},
       "192.0.2.4",
       false,
       "key:c2 [admin] admin=1 auth=1 local=0"},
      {"revoked key",
       {{"authorization", "Bearer revoked-token"}},
       "192.0.2.4",
       false,
       "ip:192.0.2.4 [] admin=0 auth=0 local=0"},
      {"lower-case bearer",
       {{"authorization", "bearer reader-token"}},
       "192.0.2.4",
       false,
       "ip:192.0.2.4 [] admin=0 auth=0 local=0"},
      {"session as bearer on a change",
       {{"authorization", "Bearer session-token"}},
       "::1",
       true,
       "administrator [admin] admin=1 auth=1 local=1"},
      {"unknown cookie and a key",
       {{"cookie", "korvel_session=nope"}, {"authorization", "Bearer reader-token"}},
       "192.0.2.4",
       true,
       "key:c1 [read] admin=0 auth=1 local=0"},
      {"cookie session replaces a key",
       {{"cookie", "korvel_session=session-token"}, {"authorization", "Bearer reader-token"}},
       "192.0.2.4",
       false,
       "administrator [admin] admin=1 auth=1 local=0"},
      {"cookie without csrf on a change",
       {{"cookie", "korvel_session=session-token"}},
       "127.0.0.1",
       true,
       "CSRF_REQUIRED 403"},
      {"non-ASCII cookie, session as bearer",
       {{"cookie", "korvel_session=x; n=\xC3\xA9"}, {"authorization", "Bearer session-token"}},
       "127.0.0.1",
       true,
       "administrator [admin] admin=1 auth=1 local=1"},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields headers;
    for (const auto& [name, value] : c.headers)
      headers.insert(name, value);
    std::optional<boost::asio::ip::address> peer;
    if (c.peer) peer = boost::asio::ip::make_address(*c.peer);
    auto caller = resolve_caller(headers, peer, *state.front(), *state->records.snapshot(),
                                 c.state_changing, false);
    std::string text;
    // Both outcomes become one string, so a row can expect either: an error reads as
    // "CSRF_REQUIRED 403", a caller as "key:c1 [read] admin=0 auth=1 local=0".
    if (!caller) {
      text = caller.error().code + " " + std::to_string(caller.error().status);
    } else {
      text = caller->identity + " [";
      // The comma goes before every scope but the first, so no scopes give "[]" and one gives
      // "[read]".
      for (std::size_t i = 0; i < caller->scopes.size(); ++i)
        text += (i ? "," : "") + caller->scopes[i];
      text += "] admin=" + std::to_string(caller->administrator) +
              " auth=" + std::to_string(caller->authenticated) +
              " local=" + std::to_string(caller->on_this_machine);
    }
    EXPECT_EQ(text, c.expected) << c.name;
  }

  // Relayed by the local proxy: never a caller on this machine.
  boost::beast::http::fields none;
  // Same peer as the "loopback anonymous" row, which gets local=1; only the last argument differs.
  auto relayed = resolve_caller(none, boost::asio::ip::make_address("127.0.0.1"), *state.front(),
                                *state->records.snapshot(), false, true);
  ASSERT_TRUE(relayed);
  EXPECT_FALSE(relayed->on_this_machine);

  // A session whose expiry is now is gone; so is one of an older revision.
  boost::beast::http::fields bearer;
  bearer.insert("authorization", "Bearer session-token");
  // 28800 seconds is eight hours after the start. The session is already refused at exactly that
  // second, so its end is exclusive.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(now + 28800)));
  auto expired = resolve_caller(bearer, std::nullopt, *state.front(), *state->records.snapshot(),
                                false, false);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->identity, "ip:local");
  // The clock goes back so that age cannot be what refuses the second session; only the revision
  // is left to do it.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(now)));
  ASSERT_TRUE(state->sessions.start_session("second", "csrf", 7, "127.0.0.1", now));
  // Raised after the session was started under 7. The snapshot in the next call is taken
  // afterwards and therefore carries 8.
  state->records.lock()->security.revision = 8;
  // set replaces the earlier field, where insert would leave two authorization headers.
  bearer.set("authorization", "Bearer second");
  auto stale = resolve_caller(bearer, std::nullopt, *state.front(), *state->records.snapshot(),
                              false, false);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->identity, "ip:local");
}

}  // namespace
}  // namespace korvel::server::http
