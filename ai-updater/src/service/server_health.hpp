// The proof that the server now running is the expected version: `wait_for_server_health`
// repeats one health attempt until it passes or the time limit runs out. An attempt asks the
// service manager for the server's main process, runs `<server_executable> --version`,
// checks that the process runs that executable and listens on the port of the server's own
// settings, sends GET /health (HTTP to 127.0.0.1, or HTTPS to the TLS state's domain
// connected at 127.0.0.1, the certificate checked for the domain against the built-in
// roots, no proxy, no redirect), reads at most 4096 body bytes of {"status":"ok",
// "version":<expected>} and checks the listening socket once more. Everything is read anew in
// each attempt; a failing attempt is silent and retried after a pause. Versions from 1.0.3
// on first need the installed bundle to match.
//
// The wait runs in one task of the calling mode's runtime; child processes and file reads run
// synchronously inside it, the pause and the exchange suspend it. No lock is taken and nothing
// is written. Failures are the updater's code texts named at each function.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/updater/config.hpp"
#include "korvel/updater/system_commands.hpp"

namespace korvel::updater {

// The limit of `--verify-installed-common`.
inline constexpr std::uint64_t kVerifyInstalledSeconds = 120;
inline constexpr std::size_t kHealthBodyLimit = 4096;
inline constexpr std::size_t kServerSettingsReadLimit = 4194304;
// The first version whose installation is checked against its `bundle.json`.
inline constexpr std::string_view kBundleCheckedFrom = "1.0.3";

// The installed bundle check of a folder for a version (success or its code).
using BundleCheck =
    std::function<base::Result<void>(const std::filesystem::path&, std::string_view)>;

// The wait's figures and what a test replaces.
struct HealthOptions {
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration exchange_limit = std::chrono::seconds(2);
  // The system clock when none.
  const base::Clock* clock = nullptr;
  std::filesystem::path systemctl = std::string(kSystemctl);
  // verify_installed_bundle when none.
  BundleCheck verify_bundle;
};

// Where an attempt sends its request, from the server's settings and TLS state.
struct HealthTarget {
  bool https = false;
  std::uint16_t port = 0;
  std::string domain;  // HTTPS only
};

// The target of `settings.json` and `tls/state.json` as read (the latter null when it cannot
// be read): none when `port` is no integer 1 to 65535 or HTTPS has no valid domain. A TLS
// state that is not `enabled: true` means HTTP; HTTPS uses `config.https_port` when valid.
std::optional<HealthTarget> health_target(const base::json::JsonValue& settings,
                                          const base::json::JsonValue* tls_state);

// Whether a health answer body is one JSON object with "status" "ok" and "version" equal to
// `expected_version`; other members are ignored.
bool health_body_matches(std::string_view body, std::string_view expected_version);

// One GET /health to the target on 127.0.0.1 within the exchange limit: whether a 2xx answer
// of at most kHealthBodyLimit bytes matched. Never fails otherwise.
boost::asio::awaitable<bool> fetch_health(HealthTarget target, std::string expected_version,
                                          HealthOptions options = {});

// UPDATE_VERSION_INVALID, UPDATE_INSTALLATION_UNSAFE (the executable has no parent folder),
// the installed bundle check's codes, UPDATE_HEALTH_TIMEOUT. A limit of 0 times out before
// any attempt (after the bundle check).
boost::asio::awaitable<base::Result<void>> wait_for_server_health(Config config,
                                                                  std::string expected_version,
                                                                  std::uint64_t time_limit_seconds,
                                                                  HealthOptions options = {});

// `--verify-installed-common`: as root (UPDATE_ADMIN_REQUIRED), a release version
// (UPDATE_VERSION_INVALID), the updater's configuration (its codes), then the wait of
// kVerifyInstalledSeconds run on `runtime`.
base::Result<void> verify_installed_version(
    boost::asio::io_context& runtime, std::string_view version,
    const std::filesystem::path& state_directory = std::string(kUpdaterStateDirectory));

}  // namespace korvel::updater
