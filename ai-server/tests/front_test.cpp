// The server's front in-process: the request guard's gates in their order, the caller and
// its CSRF check, the maintenance gates, the rewrite of plain client errors and the
// security headers, through the real router over a temporary data directory.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/server/http/front.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/server/tls/record_files.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::http::Request;
using base::http::Response;

// The defaults make a request that is answered with 200, so a case states just what it changes and
// a refusal can be put down to that. Setting headers replaces the whole list, so a case that adds
// one must repeat the host. Designated initializers have to follow the order of the fields here.
struct Call {
  beast_http::verb method = beast_http::verb::get;
  std::string target = "/health";
  std::vector<std::pair<std::string, std::string>> headers = {{"host", "localhost:32180"}};
  // No value stands for a connection whose address is unknown, which local access refuses. Other
  // text has to be a valid IP address, because make_address throws on anything else.
  std::optional<std::string> peer = "127.0.0.1";
  bool secure = false;
  std::string body = {};
};

class Front : public ::testing::Test {
 protected:
  // Tests lean on these values: local access refuses the public peer, port 32180 is the one in the
  // accepted origin, and revision 3 returns in the started session and in the password body. The
  // router is built once, yet tests change records and TLS files afterwards and expect the next
  // call to see it.
  Front() {
    core_state::CoreState records;
    records.settings.access = core::Access::local;
    records.settings.port = 32180;
    records.security.revision = 3;
    state.emplace(fixtures::make_state(dir.path(), std::move(records)));
    app = startup::build_router(*state);
  }

  // Runs one request through the router on the test's own thread, with no socket. An exception
  // thrown by the handler comes out of future.get() and fails the test.
  Response call(const Call& c) {
    Request::Header header;
    header.method(c.method);
    header.target(c.target);
    header.version(11);
    // Insert appends and does not replace, so a name listed twice reaches the server as two
    // fields.
    for (const auto& [name, value] : c.headers)
      header.insert(name, value);
    std::optional<asio::ip::address> peer;
    if (c.peer) peer = asio::ip::make_address(*c.peer);
    asio::io_context io;
    // The handler receives a reference to the request, so this local pointer has to keep it alive
    // until the coroutine has finished.
    auto request = std::make_shared<Request>(std::move(header), peer, c.secure, c.body);
    auto future = asio::co_spawn(io, app(*request), asio::use_future);
    // The coroutine makes progress only inside run(). Asking the future first would block forever,
    // since no other thread drives this context.
    io.run();
    return future.get();
  }

  // "STATUS CODE" of an answer ("200" for a success without an error body).
  std::string outcome(const Call& c) {
    Response response = call(c);
    std::string text = std::to_string(static_cast<unsigned>(response.status));
    // A body that is not JSON, such as a console page, is no failure here: the outcome is then the
    // bare status.
    auto parsed = base::json::read_json_bytes<base::json::JsonValue>(response.body);
    if (parsed && parsed->is_object() && parsed->contains("error")) {
      text += " " + (*parsed)["error"]["code"].get<std::string>();
    }
    return text;
  }

  // Replaces the stored TLS state in the data directory, so a later call within a test overrides
  // the earlier one. The ASSERT needs a void function and leaves just this helper when it fails;
  // the calling test goes on.
  void store_tls(std::string_view mode, bool enabled, std::string domain) {
    tls::TlsState tls_state;
    tls_state.enabled = enabled;
    tls::TlsConfig config;
    config.mode = base::json::OpenEnum<tls::TlsMode>::from_text(mode);
    config.domain = std::move(domain);
    // Since 443 is the standard HTTPS port, the tests that use this helper can give the domain
    // without a port.
    config.https_port = 443;
    tls_state.config = config;
    ASSERT_TRUE(tls::write_tls_state(dir.path(), tls_state));
  }

  // Members are destroyed in reverse order, so the folder goes last, after the router and the
  // state that work on it. Keep this order when adding members.
  testing::TempFolder dir;
  std::optional<state::AppState> state;
  base::http::Handler app;
};

// Cases with two faults fix the order of the gates. A public peer with a foreign host gets
// LOCAL_ONLY, so the peer is checked before the host; a cross-site post without a content type
// gets INVALID_ORIGIN, so the origin is checked before the body type.
TEST_F(Front, GatesRunInTheirOrder) {
  using H = std::vector<std::pair<std::string, std::string>>;
  // Returns a complete header list with the host included, because it takes the place of the
  // default one.
  const auto json = [](std::string host = "localhost:32180") {
    return H{{"host", host}, {"content-type", "application/json"}};
  };
  struct Case {
    const char* name;
    Call call;
    std::string expected;
  };
  // Some expected errors come from the route and prove that the guard let the request pass. JSON
  // with a charset reaches the clients route, which answers INVALID_REQUEST for the empty body,
  // and a multipart upload gets as far as the missing client key. The media type is compared
  // strictly: a capital letter or a space before the semicolon gives 415. An origin without a port
  // means port 80 and so does not match 32180.
  const Case cases[] = {
      {"health", {}, "200"},
      {"unknown path after the guard", {.target = "/api/v1/nothing"}, "404 NOT_FOUND"},
      // Host.
      {"no host", {.headers = {}}, "400 INVALID_HOST"},
      {"foreign host", {.headers = {{"host", "evil.example"}}}, "400 INVALID_HOST"},
      {"upper-case localhost", {.headers = {{"host", "LOCALHOST"}}}, "200"},
      {"bracketed ::1 with port", {.headers = {{"host", "[::1]:32180"}}}, "200"},
      {"host with a path", {.headers = {{"host", "localhost/x"}}}, "400 INVALID_HOST"},
      {"host with user", {.headers = {{"host", "u@localhost"}}}, "400 INVALID_HOST"},
      {"host with query", {.headers = {{"host", "localhost?x"}}}, "400 INVALID_HOST"},
      {"zone index", {.headers = {{"host", "[fe80::1%25eth0]"}}}, "400 INVALID_HOST"},
      // Local access, before the host is looked at.
      {"public peer",
       {.headers = {{"host", "evil.example"}}, .peer = "192.0.2.1"},
       "403 LOCAL_ONLY"},
      {"127.0.0.2", {.peer = "127.0.0.2"}, "200"},
      {"::1", {.peer = "::1"}, "200"},
      {"mapped loopback", {.peer = "::ffff:127.0.0.1"}, "403 LOCAL_ONLY"},
      {"unknown peer", {.peer = std::nullopt}, "403 LOCAL_ONLY"},
      // Origin.
      {"same origin",
       {.headers = {{"host", "localhost:32180"}, {"origin", "http://localhost:32180"}}},
       "200"},
      {"origin on port 80",
       {.headers = {{"host", "localhost:32180"}, {"origin", "http://localhost"}}},
       "403 INVALID_ORIGIN"},
      {"origin over https",
       {.headers = {{"host", "localhost:32180"}, {"origin", "https://localhost:32180"}}},
       "403 INVALID_ORIGIN"},
      {"null origin",
       {.headers = {{"host", "localhost:32180"}, {"origin", "null"}}},
       "400 INVALID_ORIGIN"},
      // Cross-site fetches.
      {"navigation to a console page",
       {.target = "/settings",
        .headers = {{"host", "localhost:32180"},
                    {"sec-fetch-site", "cross-site"},
                    {"sec-fetch-mode", "navigate"},
                    {"sec-fetch-dest", "document"}}},
       "200"},
      {"cross-site api read",
       {.target = "/api/v1/status",
        .headers = {{"host", "localhost:32180"},
                    {"sec-fetch-site", "cross-site"},
                    {"sec-fetch-mode", "navigate"},
                    {"sec-fetch-dest", "document"}}},
       "403 INVALID_ORIGIN"},
      {"cross-site post before its body type",
       {.method = beast_http::verb::post,
        .target = "/api/v1/clients",
        .headers = {{"host", "localhost:32180"}, {"sec-fetch-site", "cross-site"}}},
       "403 INVALID_ORIGIN"},
      // Body type.
      {"json with charset",
       {.method = beast_http::verb::post,
        .target = "/api/v1/clients",
        .headers = {{"host", "localhost"}, {"content-type", "application/json; charset=utf-8"}}},
       "400 INVALID_REQUEST"},
      {"upper-case media type",
       {.method = beast_http::verb::post,
        .target = "/api/v1/clients",
        .headers = {{"host", "localhost"}, {"content-type", "Application/json"}}},
       "415 JSON_REQUIRED"},
      {"space before parameters",
       {.method = beast_http::verb::post,
        .target = "/api/v1/clients",
        .headers = {{"host", "localhost"}, {"content-type", "application/json ;x=y"}}},
       "415 JSON_REQUIRED"},
      {"delete of a key without type",
       {.method = beast_http::verb::delete_, .target = "/api/v1/clients/c1"},
       "415 JSON_REQUIRED"},
      {"delete of a file without type",
       {.method = beast_http::verb::delete_, .target = "/v1/files/file-1"},
       "401 FILE_CLIENT_KEY_REQUIRED"},
      {"multipart upload",
       {.method = beast_http::verb::post,
        .target = "/v1/files",
        .headers = {{"host", "localhost"}, {"content-type", "multipart/form-data; boundary=x"}}},
       "401 FILE_CLIENT_KEY_REQUIRED"},
      {"json upload",
       {.method = beast_http::verb::post, .target = "/v1/files", .headers = json()},
       "415 MULTIPART_REQUIRED"},
      // Plain client errors become the JSON body.
      {"wrong method",
       {.method = beast_http::verb::put, .headers = json()},
       "405 METHOD_NOT_ALLOWED"},
      {"options",
       {.method = beast_http::verb::options, .target = "/health"},
       "405 METHOD_NOT_ALLOWED"},
      {"bad parameter", {.target = "/api/v1/status/%ZZ"}, "404 NOT_FOUND"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.call), c.expected) << c.name;
}

// PUT on /health has no route, so 405 is the sign that a request got past the CSRF check, while
// 403 means it was stopped there.
TEST_F(Front, SessionCookieNeedsItsCsrfValueOnChanges) {
  const std::uint64_t now = base::unix_now(base::SystemClock::instance());
  // The 3 equals the security revision set by the fixture. The start time comes from the system
  // clock, so the session is fresh when the calls follow.
  ASSERT_TRUE(state.value()->sessions.start_session("T0KEN", "csrf-value", 3, "127.0.0.1", now));
  using H = std::vector<std::pair<std::string, std::string>>;
  const auto put = [](H extra) {
    H headers{{"host", "localhost"}, {"content-type", "application/json"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return Call{.method = beast_http::verb::put, .target = "/health", .headers = headers};
  };
  EXPECT_EQ(outcome(put({{"cookie", "korvel_session=T0KEN"}})), "403 CSRF_REQUIRED");
  // The wrong value has the right length and differs in its last character, so a check of the
  // length or of a prefix would not pass this test.
  EXPECT_EQ(outcome(put({{"cookie", "korvel_session=T0KEN"}, {"x-csrf-token", "csrf-valuX"}})),
            "403 CSRF_REQUIRED");
  EXPECT_EQ(outcome(put({{"cookie", "korvel_session=T0KEN"}, {"x-csrf-token", "csrf-value"}})),
            "405 METHOD_NOT_ALLOWED");
  // The same token in the authorization header needs no CSRF value. Browsers attach cookies on
  // their own, but not this header.
  EXPECT_EQ(outcome(put({{"authorization", "Bearer T0KEN"}})), "405 METHOD_NOT_ALLOWED");
  // An unknown session is no reason to refuse: the caller is anonymous.
  EXPECT_EQ(outcome(put({{"cookie", "korvel_session=OTHER"}})), "405 METHOD_NOT_ALLOWED");
  // A GET with the session cookie passes without the CSRF value, since it changes nothing.
  EXPECT_EQ(outcome(Call{.headers = {{"host", "localhost"}, {"cookie", "korvel_session=T0KEN"}}}),
            "200");
}

// Two holds are tested in turn, each with a change it refuses and changes it lets through. An
// error from the route itself, such as UNKNOWN_JOB, shows that the request was not held.
TEST_F(Front, MaintenanceAndBusyStorageHoldChanges) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const H json{{"host", "localhost"}, {"content-type", "application/json"}};
  {
    // The inner block releases the records before the next call. The request is handled on this
    // same thread and needs the same records, so the guard must not live on.
    auto records = state.value()->records.lock();
    records->maintenance = true;
  }
  state.value()->updates.pending = true;
  EXPECT_EQ(
      outcome(
          {.method = beast_http::verb::post, .target = "/v1/chat/completions", .headers = json}),
      "503 SERVER_UPDATING");
  // Login stays reachable during maintenance: the 400 is for its empty body. Deleting a job and
  // reading the status pass as well.
  EXPECT_EQ(
      outcome(
          {.method = beast_http::verb::post, .target = "/api/v1/security/login", .headers = json}),
      "400 INVALID_REQUEST");
  EXPECT_EQ(
      outcome({.method = beast_http::verb::delete_, .target = "/api/v1/jobs/j1", .headers = json}),
      "404 UNKNOWN_JOB");
  EXPECT_EQ(outcome({.target = "/api/v1/status"}), "200");
  {
    // The pending update stays set while maintenance is cleared. The next answer is
    // COMPONENT_STORAGE_BUSY, so a pending update alone does not give SERVER_UPDATING.
    auto records = state.value()->records.lock();
    records->maintenance = false;
    records->storage_busy = true;
  }
  EXPECT_EQ(
      outcome({.method = beast_http::verb::put, .target = "/api/v1/settings", .headers = json}),
      "503 COMPONENT_STORAGE_BUSY");
  // Past the guard: the route itself refuses the missing body.
  EXPECT_EQ(outcome({.method = beast_http::verb::post, .target = "/api/v1/jobs", .headers = json}),
            "400 INVALID_REQUEST");
}

TEST_F(Front, EveryAnswerCarriesTheSecurityHeaders) {
  // One success, one unknown path and one refusal by the guard, because these answers arise at
  // different stages and must all leave with the same headers.
  const Call calls[] = {{}, {.target = "/nothing"}, {.headers = {{"host", "evil.example"}}}};
  for (const auto& c : calls) {
    Response response = call(c);
    EXPECT_EQ(response.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(response.headers["referrer-policy"], "no-referrer");
    EXPECT_EQ(response.headers["x-frame-options"], "DENY");
    // Pins the length of the policy and not its text, so an edit that changes the length has to
    // update this number too.
    EXPECT_EQ(response.headers["content-security-policy"].size(), 158u);
    EXPECT_EQ(response.headers["cache-control"], "no-store");
    // No TLS state has been stored in this test, so there is no domain to which strict transport
    // could apply.
    EXPECT_EQ(response.headers.count("strict-transport-security"), 0u);
  }
}

TEST_F(Front, StrictTransportSecurityUnderTheConfiguredDomain) {
  // Built by hand because store_tls sets neither the HSTS fields nor a port other than 443.
  tls::TlsState tls_state;
  tls_state.enabled = true;
  tls::TlsConfig config;
  config.mode = tls::TlsMode::external;
  config.domain = "ai.example.org";
  config.https_port = 8443;
  config.hsts_enabled = true;
  // This is 365 days in seconds: 365 * 86400 = 31536000.
  config.hsts_max_age_seconds = 31536000;
  tls_state.config = config;
  ASSERT_TRUE(tls::write_tls_state(dir.path(), tls_state));
  {
    auto records = state.value()->records.lock();
    records->settings.access = core::Access::network;
  }
  // Gives the header's value, or "-" when it is absent, so that a missing header and max-age=0
  // stay distinct.
  const auto hsts = [&](std::string host, bool secure) {
    Response response = call({.headers = {{"host", host}}, .peer = "192.0.2.5", .secure = secure});
    auto found = response.headers.find("strict-transport-security");
    return found == response.headers.end() ? std::string("-") : std::string(found->value());
  };
  // The header needs both a secure connection and the configured domain, in any letter case. The
  // next two calls each drop one of these conditions and get none.
  EXPECT_EQ(hsts("AI.EXAMPLE.ORG:8443", true), "max-age=31536000");
  EXPECT_EQ(hsts("ai.example.org", false), "-");
  EXPECT_EQ(hsts("127.0.0.1", true), "-");
  // Switching HSTS off sends max-age=0 and does not just omit the header, because browsers keep an
  // earlier policy until it expires or is revoked this way. The config was copied into the state,
  // so it has to be assigned again before writing.
  config.hsts_enabled = false;
  tls_state.config = config;
  ASSERT_TRUE(tls::write_tls_state(dir.path(), tls_state));
  EXPECT_EQ(hsts("ai.example.org:8443", true), "max-age=0");
}

TEST_F(Front, StatusIsOpenOnlyToThisMachineWithoutPassword) {
  EXPECT_EQ(outcome({.target = "/api/v1/status"}), "200");
  {
    auto records = state.value()->records.lock();
    records->settings.access = core::Access::network;
  }
  // Network access lets the remote peer through the local gate, but with no password set the
  // status is still closed to it.
  EXPECT_EQ(outcome({.target = "/api/v1/status", .peer = "192.0.2.9"}), "401 ACCESS_DENIED");
  {
    auto records = state.value()->records.lock();
    // No login is attempted, so it matters only that a hash is present. From then on loopback has
    // to authenticate too.
    records->security.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$x";
  }
  EXPECT_EQ(outcome({.target = "/api/v1/status"}), "401 ACCESS_DENIED");
}

// A request the local reverse proxy relays comes from loopback but not from this machine's
// user: without a password it may neither read the administration nor set the first password.
TEST_F(Front, RelayedCallerIsNotOnThisMachine) {
  store_tls("reverse_proxy", false, "ai.example");
  // The revision matches the fixture's 3.
  const std::string password =
      R"({"revision":3,"enabled":true,"username":"admin","password":"a long secret"})";
  // Both kinds of caller keep the default loopback peer, so these headers are all that tells a
  // relayed request from a direct one.
  const auto headers = [](bool relayed) {
    std::vector<std::pair<std::string, std::string>> h = {{"content-type", "application/json"}};
    if (relayed) {
      h.emplace_back("host", "ai.example");
      h.emplace_back("x-forwarded-proto", "https");
    } else {
      h.emplace_back("host", "localhost:32180");
    }
    return h;
  };
  // The relayed round has to come first. The direct round sets a password, after which the status
  // answers 401 to callers without a login, and the relayed case would pass for the wrong reason.
  for (const bool relayed : {true, false}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    const std::string expected = relayed ? "401 ACCESS_DENIED" : "200";
    EXPECT_EQ(outcome({.target = "/api/v1/status", .headers = headers(relayed)}), expected);
    EXPECT_EQ(outcome({.method = beast_http::verb::put,
                       .target = "/api/v1/security/password",
                       .headers = headers(relayed),
                       .body = password}),
              expected);
  }
}

// Names beyond the built-in ones: the configured hosts in any letter case, and the TLS domain
// only while its configuration is in force.
TEST_F(Front, ConfiguredHostsAndTheTlsDomain) {
  {
    auto records = state.value()->records.lock();
    // Stored in mixed case on purpose: the calls below use all lower and all upper case, so both
    // sides of the comparison must ignore case.
    records->settings.allowed_hosts = {"Ai.Example.net"};
  }
  const auto host = [&](std::string name, bool secure = false) {
    return outcome({.headers = {{"host", std::move(name)}}, .secure = secure});
  };
  EXPECT_EQ(host("ai.example.net"), "200");
  EXPECT_EQ(host("AI.EXAMPLE.NET:32180"), "200");
  // The parent domain of a configured host is not accepted along with it.
  EXPECT_EQ(host("example.net"), "400 INVALID_HOST");

  // Three stored states in turn: external but disabled refuses the domain, external and enabled
  // accepts it, and reverse_proxy accepts it although enabled is false.
  store_tls("external", false, "ai.example.org");
  EXPECT_EQ(host("ai.example.org"), "400 INVALID_HOST");
  store_tls("external", true, "ai.example.org");
  EXPECT_EQ(host("ai.example.org", true), "200");
  // The local proxy serves HTTPS for the server while the server's own is off.
  store_tls("reverse_proxy", false, "ai.example.org");
  EXPECT_EQ(host("ai.example.org"), "200");
}

}  // namespace
}  // namespace korvel::server::http
