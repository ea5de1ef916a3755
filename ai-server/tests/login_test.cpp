// The administrator's session routes in-process, through the real router and guard over a
// temporary data directory: login limits and permits, the session cookie, logout, password
// changes with their revision checks, and the security overview.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/server/http/front.hpp"
#include "korvel/server/security/password_hash.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::http::Request;
using base::http::Response;
using base::json::JsonValue;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The one password that stored_hash() turns into the administrator's hash, so a login carrying any
// other text has to fail.
constexpr std::string_view kPassword = "correct horse";
// Seconds since the epoch at which the fixture's clock starts. Sessions and login attempts put
// straight into the store use it too, so they agree with the time the routes see.
constexpr std::uint64_t kStart = 1'700'000'000;

// One hash for the whole run: each costs tens of milliseconds.
const std::string& stored_hash() {
  // The static is filled on the first call, so a run of tests that never set up an administrator
  // pays for no hash.
  static const std::string hash = security::hash_password(kPassword).value();
  return hash;
}

// One request as a test describes it. The defaults make a plain POST to the login route from
// loopback, and designated initialisers override just what differs. They must name the fields in
// this order.
struct Call {
  beast_http::verb method = beast_http::verb::post;
  std::string target = "/api/v1/security/login";
  std::string body = {};
  Headers headers = {};
  // Parsed with make_address, so it has to be a literal IP address and not a host name.
  std::string peer = "127.0.0.1";
  bool secure = false;
};

// The body goes through JsonValue instead of string joining, so quotes or spaces in a name need no
// escaping by the caller. Method and target stay at the defaults of Call.
Call login_call(std::string_view username, std::string_view password,
                std::string peer = "127.0.0.1") {
  JsonValue body = JsonValue::object();
  body["username"] = username;
  body["password"] = password;
  return Call{.body = body.dump(), .peer = std::move(peer)};
}

// A missing name or password leaves its key out of the body, which is different from sending an
// empty string. Turning the password off with no name succeeds, while the same request with "" as
// the name is refused as INVALID_ADMIN_ACCESS.
Call password_call(std::uint64_t revision, bool enabled, std::optional<std::string> username,
                   std::optional<std::string> password, Headers headers = {}) {
  JsonValue body = JsonValue::object();
  body["revision"] = revision;
  body["enabled"] = enabled;
  if (username) body["username"] = *username;
  if (password) body["password"] = *password;
  return Call{.method = beast_http::verb::put,
              .target = "/api/v1/security/password",
              .body = body.dump(),
              .headers = std::move(headers)};
}

Call status_call(Headers headers = {}) {
  return Call{.method = beast_http::verb::get, .target = "/api/v1/security", .headers = headers};
}

// A response together with its parsed JSON. The body stays null when the response is not valid
// JSON, so outcome() then falls back to the bare status.
struct Answer {
  Response response;
  JsonValue body;

  unsigned status() const { return static_cast<unsigned>(response.status); }
  // "STATUS CODE", or the bare status for an answer without an error body.
  std::string outcome() const {
    // A status of 401 whose body holds the error code INVALID_CREDENTIALS gives "401
    // INVALID_CREDENTIALS"; a success gives just "200".
    std::string text = std::to_string(status());
    if (body.is_object() && body.contains("error")) {
      text += " " + body["error"]["code"].get<std::string>();
    }
    return text;
  }
  // An absent header gives "-", so a test can tell it from a header that is present but empty.
  std::string header(beast_http::field field) const {
    auto found = response.headers.find(field);
    return found == response.headers.end() ? std::string("-") : std::string(found->value());
  }
};

class Login : public ::testing::Test {
 protected:
  // Fills the records first and then builds the state and the router from them. No administrator
  // is set here, so a test that needs one calls configure_admin() itself.
  Login() : clock(std::chrono::system_clock::time_point(std::chrono::seconds(kStart))) {
    core_state::CoreState records;
    records.settings.access = core::Access::local;
    // The same port stands in the Host header that call_all() sends; change both together.
    records.settings.port = 32180;
    // The revision that the tests send as current. 4 is therefore stale, 6 is in the future, and a
    // successful change leads to 6.
    records.security.revision = 5;
    records.security.secret = "s";
    state.emplace(fixtures::make_state(dir.path(), std::move(records), clock));
    app = startup::build_router(*state);
  }

  // Writes the administrator straight into the records in memory. Nothing is saved and the
  // revision stays 5, so sessions that a test starts with revision 5 remain valid afterwards.
  void configure_admin(std::string name = "admin") {
    auto records = state.value()->records.lock();
    records->security.admin_username = std::move(name);
    records->security.password_hash = stored_hash();
  }

  // The number is copied out while the lock is held, and the lock is given back on return.
  std::uint64_t revision() {
    auto records = state.value()->records.lock();
    return records->security.revision;
  }

  security::SessionStore& sessions() { return state.value()->sessions; }

  // Runs the calls at the same time on one context; answers in the calls' order. A refused
  // login sleeps on the test clock, so time moves on only while a call waits on it.
  std::vector<Answer> call_all(const std::vector<Call>& calls) {
    // The context belongs to this one call, so it must be drained before the function returns, and
    // nothing carries over to the next batch.
    asio::io_context io;
    // Held by pointer so that the request given to a coroutine keeps its address when the vector
    // grows, and stays alive until the answers are collected.
    std::vector<std::shared_ptr<Request>> requests;
    std::vector<std::future<Response>> futures;
    for (const auto& c : calls) {
      Request::Header header;
      header.method(c.method);
      header.target(c.target);
      header.version(11);
      header.insert("host", "localhost:32180");
      if (c.method != beast_http::verb::get) header.insert("content-type", "application/json");
      // These come after the defaults and are added with insert, which keeps earlier fields of the
      // same name. A test that passes its own "host" would send two of them.
      for (const auto& [name, value] : c.headers)
        header.insert(name, value);
      requests.push_back(std::make_shared<Request>(
          std::move(header), asio::ip::make_address(c.peer), c.secure, c.body));
      // Spawning only queues the coroutine, since nothing runs the context yet. All the calls are
      // thus waiting before the first one starts, which is what lets the overlap tests interleave
      // them.
      futures.push_back(asio::co_spawn(io, app(*requests.back()), asio::use_future));
    }
    const auto all_ready = [&] {
      // A wait of zero seconds asks whether the answer is there without blocking the thread that
      // has to produce it.
      for (auto& future : futures)
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      return true;
    };
    while (true) {
      // Runs whatever is ready and returns at once. Only when that leaves a call unanswered does
      // the loop decide between moving the test clock and waiting in real time.
      io.poll();
      if (all_ready()) break;
      if (clock.sleepers() > 0) {
        // Small steps keep the clock close to the delay being waited for. A jump of many seconds
        // could carry it past a login window or a session's expiry that a test counts on.
        clock.advance(std::chrono::milliseconds(100));
      } else {
        // Waiting on a password check in the blocking pool.
        io.run_one_for(std::chrono::milliseconds(10));
      }
    }
    io.run();  // the blocking pool lets go of the context
    std::vector<Answer> answers;
    for (auto& future : futures) {
      // get() rethrows an exception that escaped the handler, so such a failure ends the test
      // instead of looking like an answer.
      Answer answer{future.get(), nullptr};
      auto parsed = base::json::read_json_bytes<JsonValue>(answer.response.body);
      if (parsed) answer.body = std::move(*parsed);
      answers.push_back(std::move(answer));
    }
    return answers;
  }
  Answer call(const Call& c) { return std::move(call_all({c}).front()); }

  // The order of these members matters. The state is built from the folder and the clock, and the
  // router from the state, so destruction in reverse order takes down each user before what it
  // uses.
  testing::TempFolder dir;
  base::ManualClock clock;
  // Optional because the state can only be made in the constructor's body, once the records are
  // filled in.
  std::optional<state::AppState> state;
  base::http::Handler app;
};

TEST_F(Login, SuccessOpensASessionAndSetsTheCookie) {
  configure_admin();
  // The login name is trimmed like the stored one.
  const Answer plain = call(login_call("  admin ", kPassword));
  ASSERT_EQ(plain.outcome(), "200") << plain.response.body;
  ASSERT_TRUE(plain.body.is_object());
  // The keys are compared in the order they are stored. The expected order is not alphabetical, so
  // this also pins that the answer keeps the order in which it was written.
  std::vector<std::string> keys;
  for (const auto& [key, value] : plain.body.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"csrf", "token", "expires_at"}));
  const std::string token = plain.body["token"].get<std::string>();
  const std::string csrf = plain.body["csrf"].get<std::string>();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(csrf.size(), 43u);
  EXPECT_NE(token, csrf);
  // A successful login does not move the test clock, so the expiry is exact: 1700000000 + 28800 =
  // 1700028800. The cookie's Max-Age carries the same 28800 seconds.
  EXPECT_EQ(plain.body["expires_at"].get<std::uint64_t>(), kStart + 28800);
  EXPECT_EQ(plain.header(beast_http::field::set_cookie),
            "korvel_session=" + token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800");

  // Looks the token up in the store itself, to show that the answer describes a session that
  // really exists and is bound to the current revision.
  auto session = sessions().find_session(token, kStart, revision());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->csrf, csrf);
  EXPECT_EQ(session->revision, 5u);

  // The lambda is called on the spot, so one field can be changed while the answer stays const.
  const Answer secure = call([] {
    Call c = login_call("admin", kPassword);
    c.secure = true;
    return c;
  }());
  ASSERT_EQ(secure.outcome(), "200");
  EXPECT_EQ(secure.header(beast_http::field::set_cookie),
            "korvel_session=" + secure.body["token"].get<std::string>() +
                "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800; Secure");
  // The second login adds a session beside the first and does not replace it.
  EXPECT_EQ(sessions().session_count(), 2u);
}

TEST_F(Login, RefusedLoginsAreSlowAndOpenNothing) {
  // Makes one login that must fail and checks what every refusal here has in common: at least 100
  // ms pass on the test clock, and no cookie is set.
  const auto failed = [&](const Call& c) {
    const auto started = clock.monotonic_now();
    const Answer answer = call(c);
    EXPECT_GE(clock.monotonic_now() - started, std::chrono::milliseconds(100));
    EXPECT_EQ(answer.header(beast_http::field::set_cookie), "-");
    return answer.outcome();
  };
  // No administrator configured: every login fails.
  EXPECT_EQ(failed(login_call("admin", kPassword)), "401 INVALID_CREDENTIALS");
  configure_admin("Admin");
  EXPECT_EQ(failed(login_call("Admin", "wrong password")), "401 INVALID_CREDENTIALS");
  // The password is right and the name differs only in its first letter, so this pins that names
  // are compared with their case.
  EXPECT_EQ(failed(login_call("admin", kPassword)), "401 INVALID_CREDENTIALS");
  EXPECT_EQ(sessions().session_count(), 0u);
  // Three logins were refused above, and each of them was counted, including the one made before
  // an administrator existed.
  EXPECT_EQ(sessions().login_attempt("127.0.0.1")->count, 3u);

  // Bodies that do not fit are refused before anything is counted.
  const Call bad[] = {
      {.body = R"({"username":"Admin"})"},
      {.body = R"({"username":"Admin","password":"x","extra":1})"},
      {.body = "not json"},
  };
  // JSON that parses but has a missing or an extra field gives 422, while text that is no JSON at
  // all gives 400. The error code is the same for both.
  EXPECT_EQ(call(bad[0]).outcome(), "422 INVALID_REQUEST");
  EXPECT_EQ(call(bad[1]).outcome(), "422 INVALID_REQUEST");
  EXPECT_EQ(call(bad[2]).outcome(), "400 INVALID_REQUEST");
  EXPECT_EQ(sessions().login_attempt("127.0.0.1")->count, 3u);
}

TEST_F(Login, TheEleventhAttemptOfAMinuteIsRefused) {
  // Taken before the first attempt, as the window is measured from there.
  const auto first = clock.wall_now();
  // Moves the clock to a given distance from the first attempt, whatever the refusals have already
  // used up. The target must not lie in the past: ten refusals take a few seconds at most, far
  // less than 59.
  const auto at = [&](std::chrono::seconds since_first) {
    // Each refusal above slept a little on the clock.
    clock.advance(first + since_first - clock.wall_now());
  };
  // Failures against a server without a password cost no hashing.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call(login_call("admin", "wrong")).outcome(), "401 INVALID_CREDENTIALS") << i;
  }
  // Set up only after the ten failures, so the next login carries the right password and is
  // refused for the count alone.
  configure_admin();
  EXPECT_EQ(call(login_call("admin", kPassword)).outcome(), "429 LOGIN_LIMIT");
  // The refused eleventh attempt is counted as well.
  EXPECT_EQ(sessions().login_attempt("127.0.0.1")->count, 11u);
  // Another address has its own window.
  EXPECT_EQ(call(login_call("admin", kPassword, "127.0.0.2")).outcome(), "200");

  // One second before the window ends the right password is still refused.
  at(std::chrono::seconds(59));
  EXPECT_EQ(call(login_call("admin", kPassword)).outcome(), "429 LOGIN_LIMIT");
  // Exactly 60 seconds after the first attempt the address may log in again, although its last
  // refused attempt was a second ago. Later attempts do not push the window's end back.
  at(std::chrono::seconds(60));
  EXPECT_EQ(call(login_call("admin", kPassword)).outcome(), "200");
  // A success ends the window.
  EXPECT_FALSE(sessions().login_attempt("127.0.0.1"));
}

// The four failures and the success make five counted attempts. If the success did not clear them,
// the direct counting below would pass the limit at its sixth step, i = 5, and the assertion in
// the loop would stop the test.
TEST_F(Login, ASuccessResetsTheCount) {
  configure_admin();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(call(login_call("nobody", kPassword)).outcome(), "401 INVALID_CREDENTIALS");
  EXPECT_EQ(call(login_call("admin", kPassword)).outcome(), "200");
  EXPECT_FALSE(sessions().login_attempt("127.0.0.1"));
  // Ten more attempts are counted from nothing.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(sessions().count_login_attempt("127.0.0.1", kStart)) << i;
  // The clock has moved a little since kStart through the four refusals, but far less than a
  // minute, so this is the eleventh attempt of the same window.
  EXPECT_EQ(call(login_call("admin", kPassword)).outcome(), "429 LOGIN_LIMIT");
}

TEST_F(Login, AFullPeerTableRefusesOnlyNewAddresses) {
  configure_admin();
  // This address takes the first of 1024 places and the loop takes the other 1023.
  ASSERT_TRUE(sessions().count_login_attempt("127.0.0.1", kStart));
  for (int i = 1; i < 1024; ++i) {
    const std::string peer = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_TRUE(sessions().count_login_attempt(peer, kStart));
  }
  // Uses the right password and has no earlier attempts, so the full table is the only reason left
  // for the refusal.
  EXPECT_EQ(call(login_call("admin", kPassword, "127.0.0.9")).outcome(), "429 LOGIN_LIMIT");
  EXPECT_EQ(call(login_call("admin", kPassword, "127.0.0.1")).outcome(), "200");
}

TEST_F(Login, NoFreePermitIsLoginBusy) {
  configure_admin();
  // Both permits are taken by the test and stay taken while these variables hold them, so no
  // password can be checked or hashed meanwhile.
  auto first = state.value()->password_permits.try_acquire();
  auto second = state.value()->password_permits.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(call(login_call("admin", kPassword)).outcome(), "429 LOGIN_BUSY");
  ASSERT_TRUE(sessions().start_session("S", "c", 5, "x", kStart));
  // Setting a new password needs a hash and so a permit too. The request is valid in all else: the
  // bearer session is live and the revision is current.
  EXPECT_EQ(call(password_call(5, true, "admin", "new password", {{"authorization", "Bearer S"}}))
                .outcome(),
            "429 LOGIN_BUSY");
  // The refused login still counts.
  EXPECT_EQ(sessions().login_attempt("127.0.0.1")->count, 1u);
  EXPECT_EQ(revision(), 5u);
  // One permit is enough for a login; the other is still held by the test. That makes the last
  // check below meaningful, because it can only succeed if the login gave its permit back.
  second->release();
  EXPECT_EQ(call(login_call("admin", kPassword)).outcome(), "200");
  // The permit came back when the check ended.
  EXPECT_TRUE(state.value()->password_permits.try_acquire());
}

TEST_F(Login, SessionTableIsBoundedByLiveSessions) {
  configure_admin();
  for (int i = 0; i < 128; ++i) {
    // Session i expires at kStart + 10 + i, so t0 ends at kStart + 10 and t127 at kStart + 137.
    // All 128 are still live when the first login is tried.
    const std::uint64_t at = kStart - 28800 + 10 + static_cast<std::uint64_t>(i);
    ASSERT_TRUE(sessions().start_session("t" + std::to_string(i), "c", 5, "x", at));
  }
  EXPECT_EQ(call(login_call("admin", kPassword)).outcome(), "429 SESSION_LIMIT");
  clock.advance(std::chrono::seconds(10));  // the oldest one expires
  EXPECT_EQ(call(login_call("admin", kPassword)).outcome(), "200");
  // 127 remaining sessions plus the new one. A higher number would mean that the expired session
  // still took a place.
  EXPECT_EQ(sessions().session_count(), 128u);
}

TEST_F(Login, LogoutEndsThePresentedSessions) {
  // Opens a session whose CSRF value is derived from its token, so that a cookie for "A" goes with
  // the header value "csrf-A".
  const auto open = [&](std::string token) {
    ASSERT_TRUE(sessions().start_session(token, "csrf-" + token, 5, "x", kStart));
  };
  const auto live = [&](std::string token) {
    return sessions().find_session(token, kStart, 5).has_value();
  };
  // Checks that the answer and the clearing cookie are the same whether or not a session was
  // ended; the callers look at the store to see which it was.
  const auto logout = [&](Headers headers) {
    Answer answer = call({.target = "/api/v1/security/logout", .headers = std::move(headers)});
    EXPECT_EQ(answer.outcome(), "200");
    EXPECT_EQ(answer.response.body, R"({"logged_out":true})");
    EXPECT_EQ(answer.header(beast_http::field::set_cookie),
              "korvel_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  };
  open("A");
  open("B");
  open("C");
  // With no credentials the logout still succeeds, but it must not touch the sessions of others.
  logout({});
  EXPECT_EQ(sessions().session_count(), 3u);
  // The scheme word must be written as "Bearer".
  logout({{"authorization", "bearer A"}});
  EXPECT_TRUE(live("A"));
  // The session cookie is picked out from between two others, and the space after its value is
  // trimmed.
  logout({{"cookie", "theme=dark; korvel_session=A ; lang=en"}, {"x-csrf-token", "csrf-A"}});
  EXPECT_FALSE(live("A"));
  EXPECT_TRUE(live("B"));
  logout(
      {{"authorization", "Bearer B"}, {"cookie", "korvel_session=C"}, {"x-csrf-token", "csrf-C"}});
  // One request presented B as a bearer token and C as a cookie, and both sessions are ended, not
  // just the first one found.
  EXPECT_EQ(sessions().session_count(), 0u);
  // A secure request does not change the clearing cookie.
  Answer secure = call({.target = "/api/v1/security/logout", .secure = true});
  EXPECT_EQ(secure.header(beast_http::field::set_cookie),
            "korvel_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
}

TEST_F(Login, FirstPasswordOnlyFromThisMachine) {
  {
    auto records = state.value()->records.lock();
    // Opens the server to the network, so the refusal of the remote peer below cannot be put down
    // to the local access setting. The braces give the lock back before a handler needs the
    // records.
    records->settings.access = core::Access::network;
  }
  Call remote = password_call(5, true, "admin", std::string(kPassword));
  remote.peer = "192.0.2.7";
  EXPECT_EQ(call(remote).outcome(), "401 ACCESS_DENIED");
  EXPECT_EQ(revision(), 5u);

  const Answer set = call(password_call(5, true, " admin ", std::string(kPassword)));
  ASSERT_EQ(set.outcome(), "200") << set.response.body;
  // The name comes back trimmed, and the revision has gone from 5 to 6.
  EXPECT_EQ(set.response.body,
            R"({"revision":6,"admin_password_enabled":true,"admin_username":"admin"})");
  const std::string file = testing::read_file(dir.path() / "security.json");
  // The saved file is pretty-printed with a space after the colon, unlike the compact answer
  // above.
  EXPECT_NE(file.find("\"revision\": 6"), std::string::npos);
  // The stored hash names its own algorithm and cost: Argon2id with 19456 KiB of memory, two
  // passes and one lane. A change of the hashing cost must be followed here.
  EXPECT_NE(file.find("$argon2id$v=19$m=19456,t=2,p=1$"), std::string::npos);
  EXPECT_EQ(file.find(kPassword), std::string::npos);

  // Now the administration needs the administrator, also from this machine.
  EXPECT_EQ(call(password_call(6, false, std::nullopt, std::nullopt)).outcome(),
            "401 ACCESS_DENIED");
}

TEST_F(Login, PasswordChangeRefusalsChangeNothing) {
  // One refused request with its label and its outcome. All cases run against the same fixture,
  // which works because each refusal must leave the revision at 5 for the next one.
  struct Case {
    const char* name;
    Call call;
    std::string expected;
  };
  const Case cases[] = {
      {"stale revision", password_call(4, true, "admin", "long enough"), "409 REVISION_CONFLICT"},
      {"future revision", password_call(6, true, "admin", "long enough"), "409 REVISION_CONFLICT"},
      {"short password", password_call(5, true, "admin", "short"), "400 INVALID_PASSWORD"},
      {"no password yet", password_call(5, true, "admin", std::nullopt), "400 INVALID_PASSWORD"},
      {"empty name", password_call(5, true, "  ", "long enough"), "400 INVALID_USERNAME"},
      {"disabling with a name", password_call(5, false, "", std::nullopt),
       "400 INVALID_ADMIN_ACCESS"},
      {"missing enabled",
       {.method = beast_http::verb::put,
        .target = "/api/v1/security/password",
        .body = R"({"revision":5})"},
       "422 INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.call).outcome(), c.expected) << c.name;
    EXPECT_EQ(revision(), 5u) << c.name;
  }
  // Neither building the state nor any of the refusals has written the file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "security.json"));
}

TEST_F(Login, PasswordChangeEndsEverySession) {
  configure_admin();
  const Answer login = call(login_call("admin", kPassword));
  ASSERT_EQ(login.outcome(), "200");
  const std::string token = login.body["token"].get<std::string>();
  const std::string csrf = login.body["csrf"].get<std::string>();
  // A second session that takes no part in the change, to show that it is ended along with the one
  // that asks for it.
  ASSERT_TRUE(sessions().start_session("other", "c", 5, "x", kStart));

  // A session cookie without its CSRF value is refused before the handler.
  EXPECT_EQ(
      call(password_call(5, true, "root", std::nullopt, {{"cookie", "korvel_session=" + token}}))
          .outcome(),
      "403 CSRF_REQUIRED");
  // Renaming keeps the hash.
  const Answer renamed =
      call(password_call(5, true, "root", std::nullopt,
                         {{"cookie", "korvel_session=" + token}, {"x-csrf-token", csrf}}));
  // No password was sent, and that is accepted here because a hash is already stored. Without one
  // the same omission is INVALID_PASSWORD.
  ASSERT_EQ(renamed.outcome(), "200") << renamed.response.body;
  EXPECT_EQ(renamed.response.body,
            R"({"revision":6,"admin_password_enabled":true,"admin_username":"root"})");
  EXPECT_EQ(sessions().session_count(), 0u);
  // The old token is no longer the administrator.
  EXPECT_EQ(call(password_call(6, false, std::nullopt, std::nullopt,
                               {{"authorization", "Bearer " + token}}))
                .outcome(),
            "401 ACCESS_DENIED");

  // The old password works under the new name, which shows that the rename left the hash alone.
  const Answer again = call(login_call("root", kPassword));
  ASSERT_EQ(again.outcome(), "200");
  const Answer off =
      call(password_call(6, false, std::nullopt, std::nullopt,
                         {{"authorization", "Bearer " + again.body["token"].get<std::string>()}}));
  ASSERT_EQ(off.outcome(), "200");
  // Turning the password off is a change like any other: the revision rises to 7, the name is
  // cleared, and the session that asked for it ends.
  EXPECT_EQ(off.response.body,
            R"({"revision":7,"admin_password_enabled":false,"admin_username":null})");
  EXPECT_EQ(sessions().session_count(), 0u);
}

TEST_F(Login, TwoChangesOfOneRevisionCannotBothWin) {
  // No administrator exists yet, so both calls from this machine are allowed without credentials.
  // A revision check made only before a suspension point could let both of them through.
  const auto answers = call_all({password_call(5, true, "first", "password one"),
                                 password_call(5, true, "second", "password two")});
  std::vector<std::string> outcomes{answers[0].outcome(), answers[1].outcome()};
  // Either call may win, so the outcomes are sorted and "200" comes first whichever it was.
  std::ranges::sort(outcomes);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"200", "409 REVISION_CONFLICT"}));
  EXPECT_EQ(revision(), 6u);
}

TEST_F(Login, ALoginOverlappingAChangeLeavesNoSession) {
  configure_admin();
  // Authorises the password change only; the login that runs beside it presents no session.
  ASSERT_TRUE(sessions().start_session("S", "c", 5, "x", kStart));
  const auto answers =
      call_all({login_call("admin", kPassword), password_call(5, true, "admin", "another password",
                                                              {{"authorization", "Bearer S"}})});
  EXPECT_EQ(answers[1].outcome(), "200");
  // Whichever finished first, the login's session cannot outlive the change.
  EXPECT_TRUE(answers[0].outcome() == "200" || answers[0].outcome() == "401 INVALID_CREDENTIALS")
      << answers[0].outcome();
  // The change ends S, and the login's session is either ended with it or was never opened.
  EXPECT_EQ(sessions().session_count(), 0u);
}

TEST_F(Login, AFailedSaveChangesNothing) {
  configure_admin();
  ASSERT_TRUE(sessions().start_session("kept", "c", 5, "x", kStart));
  // A folder where the file belongs: the write cannot replace it.
  std::filesystem::create_directories(dir.path() / "security.json" / "x");
  const Answer admin =
      call(password_call(5, true, "root", std::nullopt, {{"authorization", "Bearer kept"}}));
  // The request is valid and authorised, so what fails is the save. Revision, name and session are
  // then checked to be as before, because memory must not run ahead of the disk.
  EXPECT_EQ(admin.outcome(), "500 STORAGE_UNAVAILABLE");
  EXPECT_EQ(revision(), 5u);
  {
    auto records = state.value()->records.lock();
    EXPECT_EQ(records->security.admin_username, "admin");
  }
  EXPECT_EQ(sessions().session_count(), 1u);
}

TEST_F(Login, SecurityStatusShowsTheNameOnlyToTheAdministrator) {
  const auto status = [&](Headers headers) {
    return call(status_call(std::move(headers))).response.body;
  };
  // The whole body is compared, so the order of the keys is pinned too. The name is null here
  // because there is none.
  EXPECT_EQ(status({}),
            R"({"revision":5,"admin_password_enabled":false,"administrator_authenticated":false,)"
            R"("admin_username":null,"require_client_keys":false})");
  configure_admin();
  {
    auto records = state.value()->records.lock();
    records->settings.require_client_keys = true;
  }
  ASSERT_TRUE(sessions().start_session("T", "c", 5, "x", kStart));
  // Now a name exists, and it is still null for a caller without a session. The caller learns only
  // that a password is set.
  EXPECT_EQ(status({}),
            R"({"revision":5,"admin_password_enabled":true,"administrator_authenticated":false,)"
            R"("admin_username":null,"require_client_keys":true})");
  // The cookie alone is enough for this GET, while the password route refuses the same kind of
  // cookie without its CSRF value.
  EXPECT_EQ(status({{"cookie", "korvel_session=T"}}),
            R"({"revision":5,"admin_password_enabled":true,"administrator_authenticated":true,)"
            R"("admin_username":"admin","require_client_keys":true})");
}

}  // namespace
}  // namespace korvel::server::http
