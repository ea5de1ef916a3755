/*
 * Checks who may use which scope and how a caller's credentials and address are read from a
 * request. The first test runs a table of callers through authorize_scope, each against a state
 * built with or without a stored password and with client keys required or not, and tells 401 from
 * 403. The second feeds header sets to bearer_token and session_cookie_token and compares both
 * results with the expected text or nothing. The rows build their own state or headers, so the
 * order of the rows carries no meaning.
 */
#include "korvel/server/http/auth.hpp"

#include <gtest/gtest.h>

#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::http {
namespace {

// The password text only has to be present: the scope tests turn on whether a hash is stored, and
// no password is verified against it here.
state::AppState make_state(const std::filesystem::path& dir, bool password, bool keys_required) {
  core_state::CoreState records;
  if (password) records.security.password_hash = "$argon2id$stored";
  records.settings.require_client_keys = keys_required;
  return fixtures::make_state(dir, std::move(records));
}

TEST(Auth, AuthorizeScopeFollowsCallerAndProtection) {
  testing::TempFolder dir;
  // The two anonymous callers carry no scopes and differ in address and in the last flag, which is
  // true for this machine. That is what separates the "configure" row that passes without a
  // password from the "read" row that gets 401.
  const Auth anonymous_local{"ip:127.0.0.1", {}, false, false, true};
  const Auth anonymous_remote{"ip:192.0.2.7", {}, false, false, false};
  const Auth reader{"key:c1", {"read"}, false, true, false};
  const Auth admin_key{"key:c2", {"admin"}, true, true, false};
  const Auth administrator{"administrator", {"admin"}, true, true, true};
  struct Case {
    const char* name;
    const Auth& caller;
    bool password;
    bool keys_required;
    std::string_view scope;
    int expected;  // 0 passes, else the status of ACCESS_DENIED
  };
  // An anonymous caller is refused with 401, while a known key lacking the scope gets 403. The
  // exception is the remote reader without a password: it holds a key but still gets 401, because
  // administration is then limited to this machine.
  const Case cases[] = {
      {"anonymous inference, keys not required", anonymous_remote, true, false, "inference", 0},
      {"anonymous inference, keys required", anonymous_remote, false, true, "inference", 401},
      {"reader inference, keys required", reader, false, true, "inference", 403},
      {"admin key inference, keys required", admin_key, false, true, "inference", 0},
      {"local anonymous, no password", anonymous_local, false, false, "configure", 0},
      // Without a password only this machine may administer.
      {"remote anonymous, no password", anonymous_remote, false, false, "read", 401},
      {"remote reader, no password", reader, false, false, "configure", 401},
      {"anonymous, password set", anonymous_local, true, false, "read", 401},
      {"reader on read", reader, true, false, "read", 0},
      {"reader on configure", reader, true, false, "configure", 403},
      {"admin key on configure", admin_key, true, false, "configure", 0},
      {"administrator", administrator, true, true, "admin", 0},
  };
  for (const auto& c : cases) {
    auto state = make_state(dir.path(), c.password, c.keys_required);
    auto result = authorize_scope(c.caller, *state->records.snapshot(), c.scope);
    if (c.expected == 0) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      // The whole error is compared, so a 403 in place of a 401 fails the row although the code
      // ACCESS_DENIED is the same.
      EXPECT_EQ(result.error(),
                (base::Error{"ACCESS_DENIED", static_cast<std::uint16_t>(c.expected)}))
          << c.name;
    }
  }
  // has_scope looks at the caller alone, so the local anonymous caller has no scope here although
  // authorize_scope lets it configure when no password is set. Holding "admin" grants "download"
  // without listing it, and scope names are case-sensitive.
  EXPECT_FALSE(has_scope(anonymous_local, "inference"));
  EXPECT_TRUE(has_scope(admin_key, "download"));
  EXPECT_TRUE(has_scope(reader, "read"));
  EXPECT_FALSE(has_scope(reader, "Read"));
}

TEST(Auth, ReadsBearerTokenAndSessionCookie) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> bearer;
    std::optional<std::string> cookie;
  };
  // One space after "Bearer" is the separator and later white space belongs to the token. A
  // non-ASCII byte anywhere in the value voids it, even after a complete session cookie. With
  // repeated fields only the first counts, so a session in the second cookie field is not found,
  // while an empty session value is returned as empty text and not as nothing.
  const Case cases[] = {
      {{{"authorization", "Bearer abc"}}, "abc", std::nullopt},
      {{{"authorization", "bearer abc"}}, std::nullopt, std::nullopt},
      // HTTP drops white space around a field value, so "Bearer " arrives as "Bearer".
      {{{"authorization", "Bearer "}}, std::nullopt, std::nullopt},
      {{{"authorization", "Bearer \tx"}}, "\tx", std::nullopt},
      {{{"authorization", "Bearer  x "}}, " x", std::nullopt},
      {{{"authorization", "Bearer \xC3\xA9"}}, std::nullopt, std::nullopt},
      {{{"authorization", "Bearer one"}, {"authorization", "Bearer two"}}, "one", std::nullopt},
      {{{"cookie", "a=b;  korvel_session=T  ; c=d"}}, std::nullopt, "T"},
      {{{"cookie", "KORVEL_SESSION=T"}}, std::nullopt, std::nullopt},
      {{{"cookie", "korvel_session="}}, std::nullopt, ""},
      {{{"cookie", "korvel_session=T; x=\xC3\xA9"}}, std::nullopt, std::nullopt},
      {{{"cookie", "a=b"}, {"cookie", "korvel_session=T"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields headers;
    for (const auto& [name, value] : c.headers)
      headers.insert(name, value);
    // Both readers run on every row, so a bearer row also proves that no cookie is made up, and
    // the reverse.
    EXPECT_EQ(bearer_token(headers), c.bearer) << c.headers.front().second;
    EXPECT_EQ(session_cookie_token(headers), c.cookie) << c.headers.front().second;
  }
  // A missing address reads as "local". An IPv4-mapped IPv6 address keeps its mapped form, and
  // other IPv6 text comes out shortened and in lower case.
  EXPECT_EQ(peer_text(std::nullopt), "local");
  EXPECT_EQ(peer_text(boost::asio::ip::make_address("::ffff:127.0.0.1")), "::ffff:127.0.0.1");
  EXPECT_EQ(peer_text(boost::asio::ip::make_address("2001:DB8:0:0:0:0:0:1")), "2001:db8::1");
}

}  // namespace
}  // namespace korvel::server::http
