// The TLS side of the HTTP front: the console page set, the trusted forwarded-HTTPS test,
// the plain-HTTP redirect and refusal, the HTTP-01 challenge store and its answers, and the
// `tls` member of the status. Each state is built over a fresh data directory whose
// `tls/state.json` is written with the store's own writer (or by hand when corrupt).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "korvel/base/clock.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/console/pages.hpp"
#include "korvel/server/http/request_facts.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/server/tls/http_challenge.hpp"
#include "korvel/server/tls/https_redirect.hpp"
#include "korvel/server/tls/record_files.hpp"
#include "korvel/server/tls/status.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::tls {
namespace {

namespace beast_http = boost::beast::http;
using beast_http::verb;
using Header = std::pair<std::string, std::string>;

// The domain of each test configuration, and the host that matching requests must name.
constexpr std::string_view kDomain = "ai.example";

// The clock is passed on by reference, so a test that moves its manual clock later changes the
// time this state sees. It must outlive the state.
state::AppState make_state(const std::filesystem::path& dir,
                           core::Access access = core::Access::local,
                           const base::Clock& clock = base::SystemClock::instance()) {
  core_state::CoreState records;
  records.settings.access = access;
  return fixtures::make_state(dir, std::move(records), clock);
}

// Sets only the mode, domain and ports; the rest keeps its defaults. A public port, when given,
// takes the place of https_port in the canonical URL.
TlsConfig config_of(std::string mode, std::uint16_t https_port = 443,
                    std::optional<std::uint16_t> public_port = std::nullopt) {
  TlsConfig config;
  config.mode = base::json::OpenEnum<TlsMode>::from_text(mode);
  config.domain = std::string(kDomain);
  config.https_port = https_port;
  config.public_https_port = public_port;
  return config;
}

// Fills in just the switch and the configuration. Members such as domain, expires_at and material
// stay empty, which the redirect and forwarding tests do not need.
TlsState enabled_state(TlsConfig config) {
  TlsState tls;
  tls.enabled = true;
  tls.config = std::move(config);
  return tls;
}

// A failed ASSERT returns from this helper only; the calling test goes on.
void store_tls_state(const std::filesystem::path& dir, const TlsState& tls) {
  ASSERT_TRUE(tls::write_tls_state(dir, tls).has_value());
}

// The HTTPS redirect as the request guard applies it: over the state the request reads.
RedirectOutcome redirect(const state::AppState& state, bool secure, verb method,
                         std::string_view target) {
  // The result holds a shared state, which `stored` keeps alive during the call below. A state
  // that cannot be read is returned as an error before any redirect decision.
  auto stored = state->tls_state.current();
  if (!stored) return std::unexpected(stored.error());
  return enforce_https_redirect(**stored, secure, method, target);
}

// Whether a plain-HTTP request from `peer` with `headers` counts as HTTPS.
bool counts_as_https(const state::AppState& state,
                     const std::optional<boost::asio::ip::address>& peer,
                     const beast_http::fields& headers) {
  // Copied with insert, which keeps repeated names in their order. With set, a second
  // x-forwarded-proto would replace the first, and the cases about the first one deciding would
  // test nothing.
  base::http::Request::Header header;
  for (const auto& field : headers)
    header.insert(field.name_string(), field.value());
  base::http::Request request(std::move(header), peer, false, std::string());
  return http::secure_request(*state.front(), request);
}

// The status member as the status route builds it.
base::json::JsonValue tls_status(const state::AppState& state) {
  // The `up` flag and the stored state are read at each call, so a test can change either and ask
  // again.
  return tls_status_json(state->tls_state, state->https.up.load(), state->clock);
}

// The text is broken twice over: `enabled` is a string and the closing brace is missing. Reading
// it gives STORAGE_CORRUPT.
void write_corrupt_tls_state(const std::filesystem::path& dir) {
  testing::write_file(dir / "tls/state.json", R"({"enabled":"yes")");
}

// Uses insert, so a name listed twice yields two fields in the given order.
beast_http::fields fields_of(const std::vector<Header>& headers) {
  beast_http::fields fields;
  for (const auto& [name, value] : headers)
    fields.insert(name, value);
  return fields;
}

// The marker "(none)" tells a missing header from one with an empty value.
std::string header_of(const base::http::Response& response, beast_http::field name) {
  const auto found = response.headers.find(name);
  return found == response.headers.end() ? "(none)" : std::string(found->value());
}

// One-line text lets a test compare a whole value with a literal, including the order of its
// members and any member too many.
std::string compact(const base::json::JsonValue& value) {
  base::json::TextWriter out(base::json::Layout::compact);
  out.value(value);
  return out.take();
}

// The match is on the exact path. A caller holding a full target has to split off the query first:
// "/overview?x=1" is no page here, although the redirect test sends "/overview" with a query to
// its page.
TEST(ConsolePages, ExactlyTheNineteenPaths) {
  const char* pages[] = {"/",
                         "/overview",
                         "/models",
                         "/models/mine",
                         "/models/catalog",
                         "/queue",
                         "/queue/history",
                         "/security",
                         "/settings",
                         "/settings/general",
                         "/settings/server",
                         "/settings/https",
                         "/settings/storage",
                         "/settings/security",
                         "/login",
                         "/updates",
                         "/updates/history",
                         "/about",
                         "/about/licenses"};
  for (const char* page : pages)
    EXPECT_TRUE(console::is_console_page(page)) << page;
  // Near misses: a trailing slash, another letter case, a deeper path, a doubled slash and a
  // query, next to paths that belong to assets, the API and the health check.
  const char* others[] = {"",
                          "/login/",
                          "/Overview",
                          "/about/licenses/x",
                          "//",
                          "/overview?x=1",
                          "/assets/32x32-DH0foYps.png",
                          "/api/v1/status",
                          "/health",
                          "/settings/"};
  for (const char* other : others)
    EXPECT_FALSE(console::is_console_page(other)) << other;
}

// The public port wins over the listener's port, and only then is 443 left out: 32181 with public
// port 443 shows no port, while 443 with public port 8443 shows 8443.
TEST(CanonicalUrl, UsesThePublicPortAndLeavesOut443) {
  struct Case {
    std::uint16_t https_port;
    std::optional<std::uint16_t> public_port;
    std::string expected;
  };
  const Case cases[] = {
      {443, std::nullopt, "https://ai.example"}, {32181, std::nullopt, "https://ai.example:32181"},
      {32181, 8443, "https://ai.example:8443"},  {32181, 443, "https://ai.example"},
      {443, 8443, "https://ai.example:8443"},
  };
  for (const auto& c : cases) {
    const TlsConfig config = config_of("external", c.https_port, c.public_port);
    EXPECT_EQ(canonical_url(config), c.expected);
    // Cutting off the eight characters of the scheme leaves the host, with its port if there is
    // one, as a Host header would carry it.
    const std::string host = c.expected.substr(std::string_view("https://").size());
    EXPECT_TRUE(host_matches_canonical_url(config, host)) << c.expected;
    // The whole text must match, so even one added slash is refused.
    EXPECT_FALSE(host_matches_canonical_url(config, host + "/")) << c.expected;
  }
}

// All conditions must hold together: reverse_proxy mode, local access, a loopback peer, a first
// x-forwarded-proto of exactly "https", and a Host equal to the canonical one. Most cases break a
// single condition and leave the others satisfied.
TEST(ForwardedHttpsRequest, TrustsOnlyTheLocalProxyNamingTheCanonicalHost) {
  using boost::asio::ip::make_address;
  // The headers of a request that passes when the canonical URL uses port 443. Cases about the
  // peer, access or state reuse them, so the headers cannot be what refuses them.
  const std::vector<Header> forwarded = {{"x-forwarded-proto", "https"}, {"host", "ai.example"}};
  struct Case {
    const char* name;
    // Without a stored state and without `corrupt`, no state file exists at all; the two are never
    // set together.
    std::optional<TlsState> stored;  // none: no file
    bool corrupt = false;
    std::optional<std::string> peer = "127.0.0.1";
    core::Access access = core::Access::local;
    std::vector<Header> headers = {};
    // False by default, so a row that ends before this member expects plain HTTP.
    bool expected = false;
  };
  // The three configurations differ in the host they require: ai.example, ai.example:32181 and
  // ai.example:8443.
  const TlsState proxy_443 = enabled_state(config_of("reverse_proxy"));
  const TlsState proxy_32181 = enabled_state(config_of("reverse_proxy", 32181));
  const TlsState proxy_public = enabled_state(config_of("reverse_proxy", 32181, 8443));
  // A copy with its configuration intact, so the switch is the only difference from the accepted
  // case.
  TlsState proxy_disabled = proxy_443;
  proxy_disabled.enabled = false;
  // The peer must itself be a loopback address: the IPv4 loopback address mapped into IPv6 is
  // refused, while other addresses of the IPv4 loopback range pass. The Host comparison is
  // literal, so an upper-case name or an explicit :443 is refused, and with a public port the
  // listener's own port no longer matches.
  const Case cases[] = {
      {"loopback v4", proxy_443, false, "127.0.0.1", core::Access::local, forwarded, true},
      {"other loopback v4", proxy_443, false, "127.8.9.10", core::Access::local, forwarded, true},
      {"loopback v6", proxy_443, false, "::1", core::Access::local, forwarded, true},
      {"mapped loopback", proxy_443, false, "::ffff:127.0.0.1", core::Access::local, forwarded},
      {"unknown peer", proxy_443, false, std::nullopt, core::Access::local, forwarded},
      {"public v4 peer", proxy_443, false, "192.0.2.7", core::Access::local, forwarded},
      {"public v6 peer", proxy_443, false, "2001:db8::1", core::Access::local, forwarded},
      {"network access", proxy_443, false, "127.0.0.1", core::Access::network, forwarded},
      // The state's `enabled` is not part of the test.
      {"https off", proxy_disabled, false, "127.0.0.1", core::Access::local, forwarded, true},
      {"external mode", enabled_state(config_of("external")), false, "127.0.0.1",
       core::Access::local, forwarded},
      {"no configuration", TlsState{}, false, "127.0.0.1", core::Access::local, forwarded},
      {"no state file", std::nullopt, false, "127.0.0.1", core::Access::local, forwarded},
      {"corrupt state file", std::nullopt, true, "127.0.0.1", core::Access::local, forwarded},
      {"proto upper case",
       proxy_443,
       false,
       "127.0.0.1",
       core::Access::local,
       {{"x-forwarded-proto", "HTTPS"}, {"host", "ai.example"}}},
      {"proto list",
       proxy_443,
       false,
       "127.0.0.1",
       core::Access::local,
       {{"x-forwarded-proto", "https,http"}, {"host", "ai.example"}}},
      {"proto http",
       proxy_443,
       false,
       "127.0.0.1",
       core::Access::local,
       {{"x-forwarded-proto", "http"}, {"host", "ai.example"}}},
      {"no proto", proxy_443, false, "127.0.0.1", core::Access::local, {{"host", "ai.example"}}},
      {"first proto decides (http)",
       proxy_443,
       false,
       "127.0.0.1",
       core::Access::local,
       {{"x-forwarded-proto", "http"}, {"x-forwarded-proto", "https"}, {"host", "ai.example"}}},
      {"first proto decides (https)",
       proxy_443,
       false,
       "127.0.0.1",
       core::Access::local,
       {{"x-forwarded-proto", "https"}, {"x-forwarded-proto", "http"}, {"host", "ai.example"}},
       true},
      {"no host",
       proxy_443,
       false,
       "127.0.0.1",
       core::Access::local,
       {{"x-forwarded-proto", "https"}}},
      {"host with :443",
       proxy_443,
       false,
       "127.0.0.1",
       core::Access::local,
       {{"x-forwarded-proto", "https"}, {"host", "ai.example:443"}}},
      {"host upper case",
       proxy_443,
       false,
       "127.0.0.1",
       core::Access::local,
       {{"x-forwarded-proto", "https"}, {"host", "AI.example"}}},
      {"host control byte",
       proxy_443,
       false,
       "127.0.0.1",
       core::Access::local,
       {{"x-forwarded-proto", "https"}, {"host", "ai.example\x7f"}}},
      {"other port named",
       proxy_32181,
       false,
       "127.0.0.1",
       core::Access::local,
       {{"x-forwarded-proto", "https"}, {"host", "ai.example:32181"}},
       true},
      {"other port left out", proxy_32181, false, "127.0.0.1", core::Access::local, forwarded},
      {"public port named",
       proxy_public,
       false,
       "127.0.0.1",
       core::Access::local,
       {{"x-forwarded-proto", "https"}, {"host", "ai.example:8443"}},
       true},
      {"listener port instead of public",
       proxy_public,
       false,
       "127.0.0.1",
       core::Access::local,
       {{"x-forwarded-proto", "https"}, {"host", "ai.example:32181"}}},
  };
  for (const auto& c : cases) {
    testing::TempFolder dir;
    // The folder is new for each case, so a case that writes nothing does run without a state
    // file.
    if (c.stored) store_tls_state(dir.path(), *c.stored);
    if (c.corrupt) write_corrupt_tls_state(dir.path());
    const auto state = make_state(dir.path(), c.access);
    std::optional<boost::asio::ip::address> peer;
    // A case without a peer address passes an empty optional on, which must count as not local.
    if (c.peer) peer = make_address(*c.peer);
    EXPECT_EQ(counts_as_https(state, peer, fields_of(c.headers)), c.expected) << c.name;
  }
}

TEST(EnforceHttpsRedirect, LetsThroughWhenSecureOrSwitchedOff) {
  struct Case {
    const char* name;
    std::optional<TlsState> stored;
    bool secure;
  };
  // The configuration stays in place, so a redirect would have a destination; only the switch
  // holds it back.
  TlsState switched_off = enabled_state(config_of("external"));
  switched_off.enabled = false;
  const Case cases[] = {
      {"no state file", std::nullopt, false},
      {"switched off with a configuration", switched_off, false},
      {"secure", enabled_state(config_of("external")), true},
      // A secure request never needs the configuration.
      {"secure without configuration", enabled_state(config_of("external")), true},
  };
  for (const auto& c : cases) {
    testing::TempFolder dir;
    if (c.stored) store_tls_state(dir.path(), *c.stored);
    const auto state = make_state(dir.path());
    // Both kinds of request are tried, because they part ways once the redirect applies: the page
    // would get a 307 and the API call a 426.
    for (const auto& [method, target] :
         {std::pair{verb::get, "/overview"}, std::pair{verb::post, "/api/v1/settings"}}) {
      const auto outcome = redirect(state, c.secure, method, target);
      // Two layers: the outer result says that the state gave no error, the inner optional that
      // there is no response to send. An empty inner value means the request goes on.
      ASSERT_TRUE(outcome.has_value()) << c.name;
      EXPECT_FALSE(outcome->has_value()) << c.name << " " << target;
    }
  }
}

// A state that cannot be used must not let the request through over plain HTTP; the caller gets an
// error instead of an empty outcome.
TEST(EnforceHttpsRedirect, ReturnsTheErrorsOfTheState) {
  testing::TempFolder corrupt;
  write_corrupt_tls_state(corrupt.path());
  const auto corrupt_outcome = redirect(make_state(corrupt.path()), false, verb::get, "/overview");
  ASSERT_FALSE(corrupt_outcome.has_value());
  EXPECT_EQ(corrupt_outcome.error(), (base::Error{"STORAGE_CORRUPT", 503}));

  // HTTPS is switched on without a configuration, so there is no domain to build a URL from.
  testing::TempFolder no_config;
  TlsState enabled_only;
  enabled_only.enabled = true;
  store_tls_state(no_config.path(), enabled_only);
  // One console page and one other path, as the error comes before the choice between redirect and
  // refusal.
  for (const auto* target : {"/overview", "/health"}) {
    const auto outcome = redirect(make_state(no_config.path()), false, verb::get, target);
    ASSERT_FALSE(outcome.has_value()) << target;
    EXPECT_EQ(outcome.error(), (base::Error{"TLS_LOCAL_CONFIGURATION_REQUIRED", 503})) << target;
  }
}

// GET and HEAD on a console page get a 307, other requests a 426. The query is set aside when the
// page is looked up but kept in the destination, down to the lone question mark of "/login?". A
// trailing slash makes "/overview/" a path that is no page, so it is refused.
TEST(EnforceHttpsRedirect, RedirectsConsolePagesAndRefusesTheRest) {
  struct Case {
    verb method;
    std::string target;
    std::uint16_t https_port;
    std::optional<std::uint16_t> public_port;
    int status;
    // For a 307 this is the full destination. For a 426 it is the bare canonical URL, which is
    // expected both in the Location header and in the body.
    std::string location;
  };
  const Case cases[] = {
      {verb::get, "/overview?tab=models&x=1", 443, std::nullopt, 307,
       "https://ai.example/overview?tab=models&x=1"},
      {verb::get, "/", 443, std::nullopt, 307, "https://ai.example/"},
      {verb::head, "/about/licenses", 443, std::nullopt, 307, "https://ai.example/about/licenses"},
      {verb::get, "/settings", 32181, 8443, 307, "https://ai.example:8443/settings"},
      {verb::get, "/login?", 32181, std::nullopt, 307, "https://ai.example:32181/login?"},
      {verb::post, "/login", 443, std::nullopt, 426, "https://ai.example"},
      {verb::get, "/overview/", 443, std::nullopt, 426, "https://ai.example"},
      {verb::get, "/api/v1/status", 443, std::nullopt, 426, "https://ai.example"},
      {verb::get, "/health", 32181, 8443, 426, "https://ai.example:8443"},
      {verb::options, "/", 443, std::nullopt, 426, "https://ai.example"},
  };
  for (const auto& c : cases) {
    testing::TempFolder dir;
    store_tls_state(dir.path(), enabled_state(config_of("external", c.https_port, c.public_port)));
    const auto outcome = redirect(make_state(dir.path()), false, c.method, c.target);
    // The two assertions check the error layer and the optional layer in turn; both have to hold
    // before the double dereference below.
    ASSERT_TRUE(outcome.has_value()) << c.target;
    ASSERT_TRUE(outcome->has_value()) << c.target;
    // Refers into `outcome`, which has to stay alive while the response is examined.
    const base::http::Response& response = **outcome;
    EXPECT_EQ(static_cast<int>(response.status), c.status) << c.target;
    EXPECT_EQ(header_of(response, beast_http::field::location), c.location) << c.target;
    // A redirect carries neither body nor content type; the refusal carries both, so that an API
    // client can read the canonical URL from the JSON.
    if (c.status == 307) {
      EXPECT_EQ(response.body, "") << c.target;
      EXPECT_EQ(header_of(response, beast_http::field::content_type), "(none)") << c.target;
    } else {
      EXPECT_EQ(response.body,
                R"({"error":{"code":"HTTPS_REQUIRED","canonical_url":")" + c.location + R"("}})")
          << c.target;
      EXPECT_EQ(header_of(response, beast_http::field::content_type), "application/json")
          << c.target;
    }
  }
}

// The application state is built before the file exists, yet the second request sees it: switching
// HTTPS on takes effect without rebuilding the state.
TEST(EnforceHttpsRedirect, ReadsTheStateAnewForEachRequest) {
  testing::TempFolder dir;
  const auto state = make_state(dir.path());
  // An error would make value() throw, so this checks both that the state was readable and that no
  // response was made.
  ASSERT_FALSE(redirect(state, false, verb::get, "/").value().has_value());
  store_tls_state(dir.path(), enabled_state(config_of("external")));
  EXPECT_TRUE(redirect(state, false, verb::get, "/").value().has_value());
}

// Contains "_" and "-", the two characters of the base64url alphabet that are neither letters nor
// digits.
const std::string kToken = "tok_en-1";
// Has the form the store insists on: the token, a dot and the rest.
const std::string kKeyAuthorization = kToken + ".thumbprint";

// A request outside the challenge prefix gets no answer here and is left to other handlers. Inside
// the prefix an answer is always given, and each mismatch gets the same bare 404, which does not
// tell what was wrong.
TEST(ServeAcmeChallenge, AnswersOnlyTheRegisteredTokenForItsDomainOverPlainHttp) {
  testing::TempFolder dir;
  const auto state = make_state(dir.path());
  // The session must live as long as the requests below, because its release empties the store.
  const ChallengeSession session = begin_http_challenges(state.challenges());
  ASSERT_TRUE(register_http_challenge(session, kDomain, kToken, kKeyAuthorization).has_value());
  // A second token under another domain shows that a token is answered only for the domain it was
  // registered with.
  ASSERT_TRUE(register_http_challenge(session, "other.example", "second", "second.x").has_value());

  const std::string prefix = "/.well-known/acme-challenge/";
  const std::string fetch = prefix + kToken;
  // `none` means no response at all, `not_found` an empty 404, and `ok` the key authorisation or,
  // for HEAD, only its headers.
  enum Expect { none, not_found, ok };
  struct Case {
    const char* name;
    verb method;
    std::string target;
    std::optional<std::string> host;
    bool secure;
    Expect expected;
  };
  // The path is compared exactly, including its letter case, and a query of any kind, even an
  // empty one, spoils the token. The host is read more loosely: letter case and a valid port do
  // not matter, so AI.EXAMPLE:8080 matches ai.example, but user names, paths, queries, fragments
  // and a trailing dot are refused, as is port 99999, which lies above 65535.
  const Case cases[] = {
      {"prefix without its slash", verb::get, "/.well-known/acme-challenge", "ai.example", false,
       none},
      {"other path", verb::get, "/health", "ai.example", false, none},
      {"empty target", verb::get, "", "ai.example", false, none},
      {"prefix in other case", verb::get, "/.WELL-KNOWN/acme-challenge/" + kToken, "ai.example",
       false, none},
      {"bare prefix", verb::get, prefix, "ai.example", false, not_found},
      {"unknown token", verb::get, prefix + "unknown", "ai.example", false, not_found},
      {"token with a slash", verb::get, fetch + "/x", "ai.example", false, not_found},
      {"lone question mark", verb::get, fetch + "?", "ai.example", false, not_found},
      {"query", verb::get, fetch + "?a=1", "ai.example", false, not_found},
      {"over TLS", verb::get, fetch, "ai.example", true, not_found},
      {"POST", verb::post, fetch, "ai.example", false, not_found},
      {"PUT", verb::put, fetch, "ai.example", false, not_found},
      {"OPTIONS", verb::options, fetch, "ai.example", false, not_found},
      {"GET", verb::get, fetch, "ai.example", false, ok},
      {"HEAD", verb::head, fetch, "ai.example", false, ok},
      {"upper case and a port", verb::get, fetch, "AI.EXAMPLE:8080", false, ok},
      {"default port", verb::get, fetch, "ai.example:80", false, ok},
      // A tab is allowed in the header and dropped by URL parsing.
      {"tab inside", verb::get, fetch, "ai.\texample", false, ok},
      {"no host", verb::get, fetch, std::nullopt, false, not_found},
      {"empty host", verb::get, fetch, "", false, not_found},
      {"another domain", verb::get, fetch, "other.example", false, not_found},
      {"token of another domain", verb::get, prefix + "second", "ai.example", false, not_found},
      {"user name", verb::get, fetch, "user@ai.example", false, not_found},
      {"user and password", verb::get, fetch, "u:p@ai.example", false, not_found},
      {"path", verb::get, fetch, "ai.example/path", false, not_found},
      {"query in host", verb::get, fetch, "ai.example?q", false, not_found},
      {"fragment", verb::get, fetch, "ai.example#f", false, not_found},
      {"trailing dot", verb::get, fetch, "ai.example.", false, not_found},
      {"control byte", verb::get, fetch, "ai.example\x7f", false, not_found},
      {"bad port", verb::get, fetch, "ai.example:99999", false, not_found},
  };
  for (const auto& c : cases) {
    std::vector<Header> headers;
    // Keeps a missing Host header apart from one that is present but empty; both end in a 404.
    if (c.host) headers.emplace_back("host", *c.host);
    const auto answer = serve_acme_challenge(state->https.challenges, c.method, c.target,
                                             fields_of(headers), c.secure);
    if (c.expected == none) {
      EXPECT_FALSE(answer.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << c.name;
    if (c.expected == not_found) {
      EXPECT_EQ(answer->status, beast_http::status::not_found) << c.name;
      EXPECT_EQ(answer->body, "") << c.name;
      // The 404 has no header of its own, not even a content type.
      EXPECT_EQ(answer->headers.begin(), answer->headers.end()) << c.name;
      continue;
    }
    EXPECT_EQ(answer->status, beast_http::status::ok) << c.name;
    // HEAD keeps the status and headers of GET but leaves the body empty.
    EXPECT_EQ(answer->body, c.method == verb::get ? kKeyAuthorization : "") << c.name;
    // Collects names and values in the order written, so the comparison below also fails on an
    // additional header, another order or another spelling of a name.
    std::vector<Header> written;
    for (const auto& field : answer->headers)
      written.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const std::vector<Header> expected_headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                                  {"Cache-Control", "no-store"},
                                                  {"x-content-type-options", "nosniff"}};
    EXPECT_EQ(written, expected_headers) << c.name;
  }
}

// A token has 1 to 256 characters of the base64url alphabet. The key authorisation has at most
// 1024 bytes and must start with that token and a dot: "toke.x" starts with "tok", but its next
// character is not the dot. Nothing is required after the dot.
TEST(HttpChallengeStore, RefusesTokensAndKeyAuthorizationsOutsideTheLimits) {
  const std::string token_256(256, 'a');
  struct Case {
    const char* name;
    std::string token;
    std::string key_authorization;
    bool accepted;
  };
  // The length cases sit right on the limit: "tok." is 4 bytes, so 1020 more make 1024 and pass,
  // while 1021 more make 1025 and fail.
  const Case cases[] = {
      {"base64url alphabet", "AZaz09-_", "AZaz09-_.x", true},
      {"256 bytes", token_256, token_256 + ".x", true},
      {"257 bytes", token_256 + "a", token_256 + "a.x", false},
      {"empty", "", ".x", false},
      {"dot", "a.b", "a.b.x", false},
      {"equals sign", "ab=", "ab=.x", false},
      {"slash", "a/b", "a/b.x", false},
      {"key authorisation of 1024 bytes", "tok", "tok." + std::string(1020, 'k'), true},
      {"key authorisation of 1025 bytes", "tok", "tok." + std::string(1021, 'k'), false},
      {"token and dot only", "tok", "tok.", true},
      {"without the dot", "tok", "tok", false},
      {"other separator", "tok", "tok:x", false},
      {"other token", "tok", "tak.x", false},
      {"token as a longer prefix", "tok", "toke.x", false},
  };
  for (const auto& c : cases) {
    testing::TempFolder dir;
    const auto state = make_state(dir.path());
    // Must still be alive when the size is read below, since releasing it would empty the store
    // and make every case show 0.
    const ChallengeSession session = begin_http_challenges(state.challenges());
    const auto result = register_http_challenge(session, kDomain, c.token, c.key_authorization);
    // The lock lasts only for this statement.
    const auto size = state->https.challenges.lock()->size();
    if (c.accepted) {
      EXPECT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(size, 1u) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), (base::Error{"ACME_INVALID_HTTP_CHALLENGE", 503})) << c.name;
      // A refused registration leaves no trace, so the token cannot be answered later.
      EXPECT_EQ(size, 0u) << c.name;
    }
  }
}

// The store belongs to the application state and is shared by all sessions. It is emptied when a
// session begins and again when one is released, by an explicit end or by destruction.
TEST(HttpChallengeStore, EverySessionReleaseEmptiesTheStore) {
  testing::TempFolder dir;
  const auto state = make_state(dir.path());
  // The lock is given up at the end of the statement, so the session calls that follow can take
  // it.
  const auto stored = [&] { return state->https.challenges.lock()->size(); };
  // Asks the way an outside request would, with the right host over plain HTTP, so only the
  // presence of the token decides.
  const auto answered = [&](const std::string& token) {
    const auto answer = serve_acme_challenge(state->https.challenges, verb::get,
                                             "/.well-known/acme-challenge/" + token,
                                             fields_of({{"host", "ai.example"}}), false);
    return answer && answer->status == beast_http::status::ok;
  };

  // Left over from an earlier attempt: the next begin throws it away.
  state->https.challenges.lock()->emplace("stale", std::pair{std::string(kDomain), "stale.x"});
  {
    // The stale entry was put straight into the store, without a session, so only this call can
    // remove it.
    ChallengeSession session = begin_http_challenges(state.challenges());
    EXPECT_EQ(stored(), 0u);
    ASSERT_TRUE(register_http_challenge(session, kDomain, "one", "one.x").has_value());
    // Registering a token again replaces its answer.
    ASSERT_TRUE(register_http_challenge(session, kDomain, "one", "one.y").has_value());
    // The store maps a token to a pair of domain and key authorisation; `second` is the latter.
    EXPECT_EQ(state->https.challenges.lock()->at("one").second, "one.y");
    // Moving the session hands over the store without clearing it.
    ChallengeSession moved = std::move(session);
    // If the moved-from session still cleared the store, the token would be gone at the latest
    // when both leave the block, or here if the move itself did it.
    EXPECT_TRUE(answered("one"));
    // The session is handed over by move and released by the call, so the token is gone right
    // after it and not only at the end of the block.
    end_http_challenges(std::move(moved));
    EXPECT_FALSE(answered("one"));
  }
  {
    // An abandoned attempt: dropping the session clears the store.
    ChallengeSession session = begin_http_challenges(state.challenges());
    ASSERT_TRUE(register_http_challenge(session, kDomain, "two", "two.x").has_value());
    EXPECT_TRUE(answered("two"));
  }
  // Checked after the closing brace, because the destructor does the clearing.
  EXPECT_FALSE(answered("two"));
  EXPECT_EQ(stored(), 0u);

  // A second attempt empties the first one's tokens; the first one's release empties the
  // second one's.
  std::optional<ChallengeSession> first = begin_http_challenges(state.challenges());
  ASSERT_TRUE(register_http_challenge(*first, kDomain, "first", "first.x").has_value());
  ChallengeSession second = begin_http_challenges(state.challenges());
  EXPECT_FALSE(answered("first"));
  ASSERT_TRUE(register_http_challenge(second, kDomain, "second", "second.x").has_value());
  // The optional lets the first session go while the second still lives. A release does not ask
  // whose tokens it removes, so an overlapping attempt loses its answers.
  first.reset();
  EXPECT_FALSE(answered("second"));
}

// HTTPS counts as active only while the server is up and the clock is before expires_at. The test
// moves one of them at a time.
TEST(TlsStatusJson, ShowsTheStoredStateAndWhetherHttpsIsActive) {
  testing::TempFolder dir;
  // 100'000 seconds before the expiry used below, so the certificate counts as valid at first.
  base::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'500'000)));
  const auto state = make_state(dir.path(), core::Access::local, clock);

  // Without a state file the full set of members is still present, with null for whatever is
  // unknown.
  EXPECT_EQ(compact(tls_status(state)),
            R"({"enabled":false,"active":false,"domain":null,"expires_at":null,)"
            R"("last_error":null,"canonical_url":null,"pending":false,"mode":null,)"
            R"("config":null,"renew_at":null,"retry_at":null})");

  // Port 32181 with public port 8443 makes the canonical URL end in :8443, which tells the two
  // ports apart in the output.
  TlsState tls = enabled_state(config_of("letsencrypt", 32181, 8443));
  tls.domain = std::string(kDomain);
  tls.expires_at = 1'600'000;
  tls.last_error = "ACME_DNS_FAILED";
  // The status shows only that a change is waiting, as "pending":true, and not this configuration.
  tls.pending_config = config_of("external");
  tls.material = Material{"CERTIFICATE", "SECRET KEY"};
  tls.renew_at = 1'550'000;
  // Stored, but kept out of the status like the failure count; the whole-text comparison and the
  // search at the end both check this.
  tls.ari_check_at = 1'520'000;
  tls.retry_at = 1'510'000;
  tls.failures = 3;
  store_tls_state(dir.path(), tls);
  // Taken from the configuration's own writer, so this test fixes where `config` stands in the
  // status and not the layout inside it.
  const std::string config_text = compact(tls_config_to_value(*tls.config));
  const auto expected = [&](bool active) {
    return std::string(R"({"enabled":true,"active":)") + (active ? "true" : "false") +
           R"(,"domain":"ai.example","expires_at":1600000,"last_error":"ACME_DNS_FAILED",)"
           R"("canonical_url":"https://ai.example:8443","pending":true,"mode":"letsencrypt",)"
           R"("config":)" +
           config_text + R"(,"renew_at":1550000,"retry_at":1510000})";
  };

  // Not serving: the certificate alone does not make HTTPS active.
  EXPECT_EQ(compact(tls_status(state)), expected(false));
  // Only the flag changes here; the stored state and the clock stay as they were.
  state->https.up = true;
  EXPECT_EQ(compact(tls_status(state)), expected(true));
  // The clock stands exactly at expires_at, and HTTPS is no longer active: the last active second
  // is 1'599'999.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'600'000)));
  EXPECT_EQ(compact(tls_status(state)), expected(false));
  const std::string shown = compact(tls_status(state));
  // The private key is part of the stored material and must not reach anyone who can read the
  // status.
  EXPECT_EQ(shown.find("SECRET KEY"), std::string::npos);
  EXPECT_EQ(shown.find("ari_check_at"), std::string::npos);

  // A clock before 1970 counts as 0.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  // Five seconds before the epoch becomes 0, which is below 1'600'000, so the certificate counts
  // as not yet expired.
  EXPECT_EQ(compact(tls_status(state)), expected(true));
}

// The file error STORAGE_CORRUPT is replaced by TLS_STATE_UNAVAILABLE. Only two members are left,
// so a reader of the status must not count on the others being there.
TEST(TlsStatusJson, UnreadableStateGivesTheShortForm) {
  testing::TempFolder dir;
  write_corrupt_tls_state(dir.path());
  const auto state = make_state(dir.path());
  EXPECT_EQ(compact(tls_status(state)),
            R"({"enabled":false,"last_error":"TLS_STATE_UNAVAILABLE"})");
}

TEST(TlsStatusJson, RunsUnderTheMainLock) {
  testing::TempFolder dir;
  store_tls_state(dir.path(), enabled_state(config_of("reverse_proxy")));
  const auto state = make_state(dir.path());
  // The status route builds its answer while it holds the main lock.
  auto records = state->records.lock();
  // If building the status took the records lock itself, it would wait here for a lock its own
  // thread already holds.
  EXPECT_TRUE(tls_status(state).at("enabled").get<bool>());
}

// The cached state follows the file: missing, written, rewritten, corrupt and mended.
TEST(TlsRecord, FollowsEveryChangeOfTheFile) {
  testing::TempFolder dir;
  // Built over an empty folder; a missing file is a default state and not an error.
  const TlsRecord cache(dir.path());
  EXPECT_EQ(*cache.current().value(), TlsState{});
  const TlsState stored = enabled_state(config_of("external"));
  store_tls_state(dir.path(), stored);
  // Kept so that the next line but one can compare pointers: an unchanged file must give the same
  // object and not merely an equal one.
  const auto first = cache.current().value();
  EXPECT_EQ(*first, stored);
  EXPECT_EQ(cache.current().value(), first);  // unchanged file: the same shared state
  TlsState changed = stored;
  changed.failures = 1;
  store_tls_state(dir.path(), changed);
  EXPECT_EQ(*cache.current().value(), changed);
  write_corrupt_tls_state(dir.path());
  // The last good state is not served in place of the error, although the cache has just held one.
  EXPECT_EQ(cache.current().error(), (base::Error{"STORAGE_CORRUPT", 503}));
  // The error is not remembered either: a valid file is enough to recover, with the same cache
  // object.
  store_tls_state(dir.path(), stored);
  EXPECT_EQ(*cache.current().value(), stored);
  // Removing the file goes back to the default state, so HTTPS then counts as switched off.
  std::filesystem::remove(dir.path() / "tls/state.json");
  EXPECT_EQ(*cache.current().value(), TlsState{});
}

}  // namespace
}  // namespace korvel::server::tls
