/*
 * Runs the network diagnostics for a given or current exposure and returns one JSON report.
 * run_network_check validates the exposure, then gathers check entries in a fixed order:
 * configuration, the TLS ones when TLS is set, the HTTP listener, the firewall and the internet.
 * Blocking work goes to a pool or, for name lookup, to a detached thread, so the executor stays
 * free. At the end the report is tied to the saved configuration, the examined target and the time
 * through a keyed digest. A probe that cannot prove its point reports "unknown", and only
 * "blocked" makes the report blocking.
 */
#include "korvel/server/network/diagnostics.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/server/component_storage/display_path.hpp"
#include "korvel/server/network/configuration_identity.hpp"
#include "korvel/server/network/exposure.hpp"
#include "korvel/server/network/installed_service.hpp"
#include "korvel/server/tls/validation.hpp"
#include "korvel/updater/server_process.hpp"

namespace korvel::server::network {

namespace asio = boost::asio;
namespace json = base::json;
using json::JsonValue;
using namespace asio::experimental::awaitable_operators;

namespace {

// Counts the entries read from getaddrinfo before duplicates are removed, so fewer addresses than
// this may come out.
constexpr std::size_t max_lookup_results = 32;
// Counts the interface entries looked at, also those skipped as unusable. With 70 entries the last
// 6 are never considered.
constexpr std::size_t max_interface_addresses = 64;

const char* access_text(core::Access access) {
  return access == core::Access::network ? "network" : "local";
}

// A success becomes null and a failure its error code, so "reason" is present in both cases.
JsonValue reason_of(const base::Result<void>& outcome) {
  return outcome ? JsonValue(nullptr) : JsonValue(outcome.error().code);
}

// The address as text without port or scope: dotted IPv4, IPv6 in its short form.
std::optional<std::string> address_text(const sockaddr* address) {
  // INET6_ADDRSTRLEN is the longer of the two text sizes, so one buffer serves both families.
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  // Another address family has no text here, and lookup_addresses leaves such an entry out.
  return std::nullopt;
}

// Blocks for as long as the system resolver takes, which is why it runs on a thread of its own. No
// value means the lookup failed; an empty list means it succeeded without an address that could be
// written as text.
std::optional<std::vector<std::string>> lookup_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type getaddrinfo may return the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return std::nullopt;
  std::vector<std::string> addresses;
  std::size_t results = 0;
  for (const addrinfo* entry = found; entry != nullptr && results < max_lookup_results;
       entry = entry->ai_next, ++results) {
    if (auto text = address_text(entry->ai_addr)) addresses.push_back(std::move(*text));
  }
  ::freeaddrinfo(found);
  // std::unique removes only neighbouring duplicates, so the list must be sorted first. The order
  // in the report then no longer depends on the resolver's.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

// A lookup shared by its thread and its waiter. The waiter's timer lives in the waiter's
// frame; the thread reaches it only through `wake`, which the waiter clears when it ends,
// and only from a handler on the waiter's executor, so a lookup that outlives its waiter
// touches nothing of it.
struct Lookup {
  // Guards the three fields below, which the lookup thread, the waiter and the posted handler
  // touch.
  std::mutex mutex;
  bool done = false;
  std::optional<std::vector<std::string>> addresses;
  asio::steady_timer* wake = nullptr;
};

// Clears `wake` when the waiter ends in any way.
struct WaiterRegistration {
  std::shared_ptr<Lookup> lookup;
  // Taking the mutex here means that the thread and the posted handler see either a live timer or
  // null, never a timer being destroyed.
  ~WaiterRegistration() {
    const std::lock_guard held(lookup->mutex);
    lookup->wake = nullptr;
  }
};

// A name that resolves does not show that it leads to this server, so the details say so even when
// the state is "verified_local". A failed or timed-out lookup gives null addresses, an empty one
// an empty array; both are "unknown".
asio::awaitable<JsonValue> dns_check(const tls::TlsConfig& config, const ProbeLimits& limits) {
  std::string host = config.domain;
  const auto addresses = co_await resolve_host_addresses(std::move(host), limits.name_lookup);
  const bool found = addresses && !addresses->empty();
  JsonValue details = json::object_from_entries({
      {"addresses", addresses ? JsonValue(*addresses) : JsonValue(nullptr)},
      {"proves_correct_server", false},
  });
  co_return diagnostic_check("dns", found ? "verified_local" : "unknown", std::move(details));
}

// Failing to create the client ends the whole diagnostic run with an error, while a request that
// fails or times out only makes this check "unknown".
asio::awaitable<base::Result<JsonValue>> acme_check(const std::string& directory,
                                                    const ProbeLimits& limits) {
  base::http::ClientOptions options;
  options.connect_timeout = limits.acme_request;
  auto made = base::http::Client::create(options);
  if (!made) co_return base::fail("STORAGE_UNAVAILABLE", 500);
  const std::shared_ptr<base::http::Client> client = std::move(*made);
  base::http::ClientRequest request;
  request.url = directory;
  request.timeout = limits.acme_request;
  // Only the status counts; the body is never read.
  const auto answer = co_await client->stream(std::move(request));
  // Any 2xx status counts as reached; an answer of 301 or 503 does not.
  const bool reached = answer && answer->status() >= 200 && answer->status() <= 299;
  JsonValue details = json::object_from_entries({
      {"account_created", false},
      {"order_created", false},
  });
  co_return diagnostic_check("acme_outbound", reached ? "verified_local" : "unknown",
                             std::move(details));
}

// Tries a TCP connection to the port on IPv4 loopback and lets a timer race it, so that a
// connection that hangs ends after the limit.
asio::awaitable<bool> tcp_accepts(std::uint16_t port, std::chrono::steady_clock::duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, limit);
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), port);
  // as_tuple delivers errors as values instead of exceptions. A refused connection therefore
  // finishes the race at once as the first alternative, with its error set, and does not wait for
  // the timer.
  auto connect = socket.async_connect(loopback, asio::as_tuple(asio::use_awaitable));
  auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto outcome = co_await (std::move(connect) || std::move(expire));
  // Index 1 means that the timer finished first, which counts as not accepting.
  if (outcome.index() != 0) co_return false;
  const auto [error] = std::get<0>(outcome);
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return !error;
}

// The port and access are copied out in a scope of their own, so the read handle is not held
// across the co_await calls that follow.
asio::awaitable<JsonValue> http_listener_check(core_state::CoreLock& records,
                                               const ProbeLimits& limits) {
  std::uint16_t port = 0;
  core::Access access = core::Access::local;
  {
    auto live = records.read();
    port = live->settings.port;
    access = live->settings.access;
  }
  const bool accepts = co_await tcp_accepts(port, limits.tcp_connect);
  // Another process could be the one accepting on this port, so the check also asks whether this
  // process listens there. Only both answers together give "verified_local".
  const bool owner = co_await base::run_blocking(base::blocking_pool(), [port] {
    return updater::server_process_listens_on_port(::getpid(), port);
  });
  JsonValue details = json::object_from_entries({
      {"port", port},
      {"tcp_accepts", accepts},
      {"owner_confirmed", owner},
      {"access", access_text(access)},
  });
  co_return diagnostic_check("http_listener", accepts && owner ? "verified_local" : "unknown",
                             std::move(details));
}

// The server cannot test from inside whether outsiders reach it, so the state is "unknown" in
// every case. The details name the ports on both sides of a router: with https_port 8443 and
// public_https_port 443, the public side shows 443 and the server side 8443. Without a public port
// both show 8443.
JsonValue internet_check(const ExaminedExposure& exposure) {
  const auto& tls = exposure.tls;
  // The HTTP-01 challenge is requested on port 80, so a public HTTP port is named for this
  // combination alone.
  const bool http01 =
      tls && tls->mode == tls::TlsMode::letsencrypt && tls->challenge_method == "http-01";
  JsonValue public_https(nullptr);
  JsonValue server_https(nullptr);
  if (tls) {
    public_https = tls->public_https_port.value_or(tls->https_port);
    server_https = tls->https_port;
  }
  JsonValue details = json::object_from_entries({
      {"independent_client_required", true},
      {"router_changed", false},
      {"public_http_port", http01 ? JsonValue(80u) : JsonValue(nullptr)},
      {"server_http_port", exposure.settings.port},
      {"public_https_port", std::move(public_https)},
      {"server_https_port", std::move(server_https)},
  });
  return diagnostic_check("internet", "unknown", std::move(details));
}

bool usable_interface_address(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto v4 = ip.to_v4();
    return !v4.is_unspecified() && (v4.to_uint() >> 24) != 127;
  }
  const auto v6 = ip.to_v6();
  const auto bytes = v6.to_bytes();
  // Link-local is fe80::/10. The mask keeps the top two bits of the second byte, so fe80 to febf
  // match and fec0 does not. Such an address needs a scope to be reached, which these URLs do not
  // carry.
  const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  return !v6.is_unspecified() && !v6.is_loopback() && !link_local;
}

std::string host_text(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_string();
  // Without a scope: the short form of the address alone.
  const auto bytes = ip.to_v6().to_bytes();
  // The brackets keep the colons of an IPv6 address apart from the port, as in
  // "[2001:db8::1]:8080".
  return "[" + asio::ip::address_v6(bytes).to_string() + "]";
}

}  // namespace

// Stops at the first failure. The settings come first because the TLS check relies on their port.
base::Result<void> validate_examined(const ExaminedExposure& exposure) {
  KORVEL_TRY(core::as_api_result(core::validate_settings(exposure.settings)));
  if (exposure.tls) KORVEL_TRY(tls::validate_tls_config(*exposure.tls, exposure.settings.port));
  return {};
}

// getaddrinfo cannot be cancelled, so the lookup runs on a detached thread and the caller waits on
// a timer instead. The thread cuts the wait short by cancelling that timer. When the limit passes
// first, the caller gets no value and the thread finishes alone, kept valid by its shared Lookup.
asio::awaitable<std::optional<std::vector<std::string>>> resolve_host_addresses(
    std::string host, std::chrono::steady_clock::duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor, limit);
  auto lookup = std::make_shared<Lookup>();
  lookup->wake = &wake;
  // Declared after `wake` so that it is destroyed before it: the shared pointer is cleared while
  // the timer still exists.
  const WaiterRegistration registration{lookup};
  std::thread([lookup, host = std::move(host)] {
    auto addresses = lookup_addresses(host);
    const std::lock_guard held(lookup->mutex);
    lookup->addresses = std::move(addresses);
    lookup->done = true;
    // The mutex is held from this test until the post is done, so the timer cannot vanish while
    // its executor is read. asio::post does not run the handler inside the call, so the handler's
    // own lock cannot deadlock with this one.
    if (lookup->wake == nullptr) return;
    asio::post(lookup->wake->get_executor(), [lookup] {
      const std::lock_guard again(lookup->mutex);
      // The waiter may have ended between the post and this handler, so the pointer is tested
      // again.
      if (lookup->wake != nullptr) lookup->wake->cancel();
    });
  }).detach();
  // The wait's outcome is ignored because expiry and cancellation end it alike; `done` decides. A
  // result that arrives just as the limit passes is still used.
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  // Declared after the registration, so the mutex is released before the registration's destructor
  // locks it again.
  const std::lock_guard held(lookup->mutex);
  if (!lookup->done) co_return std::nullopt;
  co_return lookup->addresses;
}

// With TLS the configured domain gives the only URL. Without it the loopback URL comes first,
// followed by one URL for each usable interface address when network access is on. Missing
// interfaces leave just the loopback entry.
JsonValue reconnect_entries(
    const ExaminedExposure& exposure,
    const std::optional<std::vector<platform::NetworkInterface>>& interfaces) {
  JsonValue entries = JsonValue::array();
  const auto add = [&entries](std::string url, std::string_view scope) {
    JsonValue entry =
        json::object_from_entries({{"url", std::move(url)}, {"scope", std::string(scope)}});
    // Entries are compared whole, URL and scope, so an address listed on two interfaces appears
    // once, at its first place.
    for (const JsonValue& known : entries) {
      if (known == entry) return;
    }
    entries.push_back(std::move(entry));
  };
  if (exposure.tls) {
    const auto& tls = *exposure.tls;
    const std::uint16_t port = tls.public_https_port.value_or(tls.https_port);
    const std::string base = port == 443 ? "https://" + tls.domain
                                         : "https://" + tls.domain + ":" + std::to_string(port);
    add(base + "/settings", "configured_https");
    return entries;
  }
  const std::string port = std::to_string(exposure.settings.port);
  add("http://127.0.0.1:" + port + "/settings", "server_loopback");
  if (exposure.settings.access != core::Access::network || !interfaces) return entries;
  std::size_t listed = 0;
  for (const auto& interface : *interfaces) {
    if (listed++ == max_interface_addresses) break;
    const auto& ip = interface.address.ip;
    if (!usable_interface_address(ip)) continue;
    add("http://" + host_text(ip) + ":" + port + "/settings", "server_interface");
  }
  return entries;
}

// Takes the settings and TLS configuration from the request where given and otherwise from what is
// stored, so a change can be examined before it is saved. The TLS checks are skipped when no TLS
// configuration applies.
asio::awaitable<base::Result<JsonValue>> run_network_check(DiagnosticsParts parts,
                                                           DiagnosticRequest body) {
  // Taken before any other work and held until the coroutine ends, so a refused request starts no
  // probe.
  KORVEL_CO_TRY_AWAIT(CheckGate::Slot slot, parts.gate.try_take());
  // The lambda refers to this coroutine's frame. That holds because the call is awaited here,
  // before the frame can go away.
  KORVEL_CO_TRY_AWAIT(std::optional<tls::TlsConfig> tls,
                      co_await base::run_blocking(base::blocking_pool(), [&] {
                        return tls_config_when_active(parts.tls_state, body.tls);
                      }));
  ExaminedExposure exposure{settings_or_current(body.settings, parts.records), std::move(tls)};
  // Values that are invalid in themselves end the request with an error. The check below repeats
  // these tests and adds the rules between TLS mode and access, so breaking one of those shows up
  // as a "blocked" entry instead.
  KORVEL_CO_CHECK(validate_examined(exposure));
  const bool network = exposure.settings.access == core::Access::network;

  JsonValue checks = JsonValue::array();
  const auto configuration = validate_exposure_settings(exposure.settings, exposure.tls);
  checks.push_back(
      diagnostic_check("configuration", configuration ? "verified_local" : "blocked",
                       json::object_from_entries({{"reason", reason_of(configuration)},
                                                  {"access", access_text(exposure.settings.access)},
                                                  {"http_port", exposure.settings.port}})));
  if (exposure.tls) {
    const auto& config = *exposure.tls;
    // Read once, so that the port test and "not_yet_listening" speak of the same moment.
    const bool serving = parts.https_serving.load();
    const auto port_free = co_await base::run_blocking(base::blocking_pool(), [&] {
      return ensure_https_port_free(parts.tls_state, serving, config, network);
    });
    checks.push_back(
        diagnostic_check("https_port", port_free ? "verified_local" : "blocked",
                         json::object_from_entries({{"port", config.https_port},
                                                    {"reason", reason_of(port_free)},
                                                    {"not_yet_listening", !serving}})));
    JsonValue dns = co_await dns_check(config, parts.limits);
    checks.push_back(std::move(dns));
    if (config.mode == tls::TlsMode::letsencrypt) {
      KORVEL_CO_TRY_AWAIT(JsonValue acme, co_await acme_check(parts.acme_directory, parts.limits));
      checks.push_back(std::move(acme));
    }
  }
  JsonValue listener = co_await http_listener_check(parts.records, parts.limits);
  checks.push_back(std::move(listener));

  const platform::FirewallTarget target = exposure_firewall_target(exposure.settings, exposure.tls);
  KORVEL_CO_TRY_AWAIT(std::filesystem::path executable, current_executable());
  platform::FirewallTools tools = parts.tools;
  const JsonValue inspection = co_await platform::inspect_firewall(target, std::move(tools));
  const JsonValue* inspected_state = json::find_member(inspection, "state");
  // An inspection without a textual state counts as "unknown", which does not block.
  const std::string firewall_state = inspected_state && inspected_state->is_string()
                                         ? inspected_state->get<std::string>()
                                         : std::string("unknown");
  checks.push_back(diagnostic_check("firewall", firewall_state, inspection));
  checks.push_back(internet_check(exposure));

  // The baseline covers the saved settings and TLS state, while the target and TLS part of the
  // digest below come from the examined exposure. The configuration id thus changes when either
  // side does.
  KORVEL_CO_TRY_AWAIT(std::string baseline, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return configuration_baseline(parts.records, parts.tls_state);
                      }));
  const std::uint64_t checked_at = base::unix_now(parts.clock);
  std::optional<std::vector<platform::NetworkInterface>> interfaces;
  // Interfaces are listed only when reconnect_entries would use them. If the listing fails the
  // report still goes out, with the loopback URL alone.
  if (!exposure.tls && network) {
    if (auto listed = platform::list_network_interfaces()) interfaces = std::move(*listed);
  }
  JsonValue reconnect = reconnect_entries(exposure, interfaces);
  const JsonValue manager = firewall_manager_state(inspection);
  std::string configuration_id = digest_with_live_secret(
      parts.records, diagnostic_binding_text(baseline, target, exposure.tls, manager, checked_at));

  // Only "blocked" counts here, whichever check reports it; "unknown" leaves the flag false.
  bool blocking = false;
  for (const JsonValue& check : checks)
    blocking = blocking || check["state"] == "blocked";
  KORVEL_CO_TRY_AWAIT(std::filesystem::path program, current_executable());
  // The report lasts 30 seconds from the time that went into its digest: checked_at 1000 gives
  // expires_at 1030.
  co_return json::object_from_entries({
      {"checked_at", checked_at},
      {"expires_at", checked_at + 30},
      {"configuration_id", std::move(configuration_id)},
      {"blocking", blocking},
      {"checks", std::move(checks)},
      {"target", json::to_json_value(target)},
      {"program", component_storage::display_path(program)},
      {"system_authorization_required", true},
      {"profile_choices", JsonValue::array({"Domain", "Private", "Public"})},
      {"scope", "all_remote_addresses"},
      {"installed_service", is_installed_service()},
      {"platform", "linux"},
      {"reconnect_urls", std::move(reconnect)},
  });
}

}  // namespace korvel::server::network
