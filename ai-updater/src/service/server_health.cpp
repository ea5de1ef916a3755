/*
 * Proves that the running server is the expected version and answers on its own port.
 * wait_for_server_health checks the installed bundle where the version calls for it, then repeats
 * `attempt` until one passes or the time is up. An attempt goes from the unit's main process to
 * its version and executable, from the settings to a port, and from the port to an HTTP answer.
 * Process and settings are looked up afresh each time, so a restart or a changed port is picked
 * up. verify_installed_version wraps the same wait for a blocking caller.
 */
#include "service/server_health.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <exception>
#include <utility>

#include "korvel/base/http/client.hpp"
#include "korvel/platform/private_dir.hpp"
#include "korvel/updater/json_file.hpp"
#include "korvel/updater/release.hpp"
#include "korvel/updater/safe_files.hpp"
#include "korvel/updater/server_process.hpp"
#include "service/program_files_backup.hpp"

namespace korvel::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::json::JsonValue;

// The value is range-checked at 64 bits before it is narrowed; cut to 16 bits first, 65537 would
// pass as port 1. Negative numbers, fractions and strings fail the type test.
std::optional<std::uint16_t> port_of(const JsonValue& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto port = value.get<std::uint64_t>();
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// The pointer leads into `object` and lives no longer than it. A key holding JSON null gives a
// pointer, not nullptr, so callers still test the type.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The domain is pasted into a URL, where a character such as "/", "@" or ":" would change which
// host or port is meant.
bool valid_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  for (const char c : domain) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// A document of the server's data directory by the reading rule, none when it cannot be
// opened safely or read.
std::optional<JsonValue> read_document(const platform::SafeDirectory& folder,
                                       std::string_view name) {
  auto file = open_file_in_directory(folder, name);
  if (!file) return std::nullopt;
  auto value = parse_json_value_file(std::move(*file), kServerSettingsReadLimit);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The TLS state, when there is a readable one: any problem with it only means plain HTTP.
std::optional<JsonValue> read_tls_state(const platform::SafeDirectory& data) {
  auto tls = open_subdirectory_in_directory(data, "tls");
  if (!tls) return std::nullopt;
  return read_document(*tls, "state.json");
}

// One health attempt; every failure in it only fails it.
asio::awaitable<bool> attempt(const Config& config, const std::string& expected,
                              const HealthOptions& options) {
  const fs::path executable(config.server_executable);
  const auto pid = read_server_main_pid(options.systemctl);
  if (!pid) co_return false;
  // The version is asked of the program on disk, and the next check ties the running process to
  // that same file. Without it, an old process still running after an install could pass as the
  // new version.
  const auto version = query_installed_version(executable);
  if (!version || *version != expected) co_return false;
  const auto process = static_cast<pid_t>(*pid);
  if (!process_executable_matches(process, executable)) co_return false;

  auto data = platform::open_directory_safely(config.data_directory);
  if (!data) co_return false;
  const auto settings = read_document(*data, "settings.json");
  if (!settings) co_return false;
  const auto tls_state = read_tls_state(*data);
  const auto target = health_target(*settings, tls_state ? &*tls_state : nullptr);
  if (!target) co_return false;

  // Asked before and after the exchange: if the process dies and another takes over the port in
  // between, the second check rejects an answer that may not be this server's.
  if (!server_process_listens_on_port(process, target->port)) co_return false;
  auto exchange = fetch_health(*target, expected, options);
  if (!co_await std::move(exchange)) co_return false;
  co_return server_process_listens_on_port(process, target->port);
}

}  // namespace

// With port 8080 in the settings and TLS enabled with https_port 8443 and a valid domain, the
// target is HTTPS on 8443; without TLS it is plain HTTP on 8080. The settings port is required in
// both cases.
std::optional<HealthTarget> health_target(const JsonValue& settings, const JsonValue* tls_state) {
  const JsonValue* port_value = member(settings, "port");
  const auto port = port_value ? port_of(*port_value) : std::nullopt;
  if (!port) return std::nullopt;
  HealthTarget target{false, *port, {}};
  if (tls_state == nullptr) return target;
  const JsonValue* enabled = member(*tls_state, "enabled");
  if (enabled == nullptr || !enabled->is_boolean() || !enabled->get<bool>()) return target;

  target.https = true;
  const JsonValue* config = member(*tls_state, "config");
  const JsonValue* https_port = config ? member(*config, "https_port") : nullptr;
  // An absent or unusable https_port, such as 0 or a string, keeps the settings port. A bad domain
  // has no such fallback: HTTPS needs a name to check the certificate against, so there is no
  // target.
  if (const auto chosen = https_port ? port_of(*https_port) : std::nullopt) target.port = *chosen;
  const JsonValue* domain = member(*tls_state, "domain");
  if (domain == nullptr || !domain->is_string() ||
      !valid_domain(domain->get_ref<const std::string&>()))
    return std::nullopt;
  target.domain = domain->get<std::string>();
  return target;
}

bool health_body_matches(std::string_view body, std::string_view expected_version) {
  const auto value = base::json::read_json_bytes<JsonValue>(body);
  if (!value || !value->is_object()) return false;
  const JsonValue* status = member(*value, "status");
  const JsonValue* version = member(*value, "version");
  // The type tests must come first, because get_ref throws on a value of another type. The version
  // has to match as text, so "v1.4.0" does not pass for "1.4.0"; other members are ignored.
  return status != nullptr && status->is_string() &&
         status->get_ref<const std::string&>() == "ok" && version != nullptr &&
         version->is_string() && version->get_ref<const std::string&>() == expected_version;
}

asio::awaitable<bool> fetch_health(HealthTarget target, std::string expected_version,
                                   HealthOptions options) {
  base::http::ClientOptions client_options;
  // The server's certificate is one a public authority signed for its domain; no proxy of
  // the machine's may stand between the updater and the local server.
  client_options.trust = base::http::ClientTrust::built_in;
  client_options.connect_timeout = options.exchange_limit;
  auto client = base::http::Client::create(std::move(client_options));
  if (!client) co_return false;

  base::http::ClientRequest request;
  const std::string port = std::to_string(target.port);
  if (target.https) {
    // The URL carries the domain, which the certificate is checked against, while the connection
    // itself goes to the loopback address, so the proof does not depend on DNS or outside routing.
    request.url = "https://" + target.domain + ":" + port + "/health";
    request.connect_address = asio::ip::make_address_v4("127.0.0.1");
  } else {
    request.url = "http://127.0.0.1:" + port + "/health";
  }
  request.timeout = options.exchange_limit;
  request.body_limit = kHealthBodyLimit;
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  auto exchange = (*client)->request(std::move(request));
  const auto answer = co_await std::move(exchange);
  // A redirect counts as a failure: 302 lies outside 200 to 299.
  if (!answer || answer->status < 200 || answer->status > 299) co_return false;
  co_return health_body_matches(answer->body, expected_version);
}

asio::awaitable<base::Result<void>> wait_for_server_health(Config config,
                                                           std::string expected_version,
                                                           std::uint64_t time_limit_seconds,
                                                           HealthOptions options) {
  const base::Clock& clock =
      options.clock != nullptr ? *options.clock : base::SystemClock::instance();
  const auto expected = parse_release_version(expected_version);
  if (!expected) co_return base::fail("UPDATE_VERSION_INVALID");
  const auto checked_from = parse_release_version(kBundleCheckedFrom);
  // Versions before kBundleCheckedFrom are not held to bundle.json, so going back to such a
  // version rests on the attempts alone.
  if (checked_from && compare_release_versions(*expected, *checked_from) >= 0) {
    const fs::path executable(config.server_executable);
    const fs::path installation = executable.parent_path();
    // A bare file name has an empty parent, and "/" is its own parent; neither names an
    // installation folder.
    if (installation.empty() || !executable.has_relative_path() || installation == executable)
      co_return base::fail("UPDATE_INSTALLATION_UNSAFE");
    // The conditional yields a temporary in both cases, and binding it to the const reference
    // keeps it alive to the end of this block, past the call below.
    const BundleCheck& check =
        options.verify_bundle ? options.verify_bundle : BundleCheck(verify_installed_bundle);
    KORVEL_CO_TRY(check(installation, expected_version));
  }

  // Counted after the bundle check; seconds beyond the clock's range wait for ever.
  const auto limit =
      std::chrono::seconds(std::min<std::uint64_t>(time_limit_seconds, std::uint64_t{1} << 32));
  // The cap of 4294967296 seconds is about 136 years. Even in nanoseconds that is 4.3e18, within a
  // signed 64-bit count, so a huge limit does not overflow the sum.
  const auto deadline = clock.monotonic_now() + limit;
  for (;;) {
    // Tested only between attempts: a limit of 0 fails without trying once, while an attempt begun
    // just before the deadline may end after it and still succeed.
    if (clock.monotonic_now() >= deadline) co_return base::fail("UPDATE_HEALTH_TIMEOUT");
    // `attempt` takes its arguments by reference; they are this coroutine's own by-value
    // parameters, which live in its frame across the wait.
    auto step = attempt(config, expected_version, options);
    if (co_await std::move(step)) co_return base::Result<void>{};
    auto pause = clock.sleep_for(options.pause);
    co_await std::move(pause);
  }
}

base::Result<void> verify_installed_version(asio::io_context& runtime, std::string_view version,
                                            const fs::path& state_directory) {
  if (::geteuid() != 0) return base::fail("UPDATE_ADMIN_REQUIRED");
  if (!parse_release_version(version)) return base::fail("UPDATE_VERSION_INVALID");
  Config config = KORVEL_TRY(load_updater_config(state_directory));
  std::optional<base::Result<void>> outcome;
  asio::co_spawn(
      runtime,
      wait_for_server_health(std::move(config), std::string(version), kVerifyInstalledSeconds),
      [&](std::exception_ptr failure, base::Result<void> result) {
        // An exception is turned into a result here, so it does not leave through run().
        outcome = failure ? base::fail("UPDATE_HEALTH_TIMEOUT") : std::move(result);
      });
  // Blocks until the context has no work left, including work others queued on it. The handler
  // writes to `outcome` by reference, so it has to have run before this function returns. A
  // context that is already stopped returns at once, and the empty outcome is reported as a
  // timeout.
  runtime.run();
  return outcome.value_or(base::fail("UPDATE_HEALTH_TIMEOUT"));
}

}  // namespace korvel::updater
