/*
 * Brings the firewall into line with the server's saved settings, on the strength of an
 * authorisation kept in the firewall state file. reconcile_network takes the instance lock and
 * reads that state, then takes the server's configuration lock and reads the settings and TLS
 * state, from which compute_firewall_target derives the wanted ports. It compares this target with
 * the stored one and with the firewall as inspected, and applies rules only when something is left
 * to do. The state file is written before and after the rules change, so an interrupted run can be
 * resumed.
 */
#include "service/network_reconcile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/platform/instance_lock.hpp"
#include "korvel/platform/managed_rules.hpp"
#include "korvel/updater/json_file.hpp"
#include "korvel/updater/safe_files.hpp"
#include "korvel/updater/server_process.hpp"
#include "service/journal.hpp"

namespace korvel::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::json::JsonValue;
using base::json::member_or_null;

constexpr std::string_view kFirewallFolder = "firewall";
constexpr std::string_view kStateFile = "state.json";
constexpr std::uint16_t kDefaultHttpPort = 32180;

std::unexpected<base::Error> invalid() {
  return base::fail("FIREWALL_CONFIGURATION_INVALID");
}
std::unexpected<base::Error> unsafe() {
  return base::fail("FIREWALL_CONFIGURATION_UNSAFE");
}

bool is_string(const JsonValue& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// One entry that is no string spoils the whole list; an empty array is a valid, empty list, which
// the caller can tell from nullopt.
std::optional<std::vector<std::string>> string_array(const JsonValue& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> strings;
  for (const JsonValue& entry : value) {
    if (!entry.is_string()) return std::nullopt;
    strings.push_back(entry.get<std::string>());
  }
  return strings;
}

// The lock the server takes around its own network configuration changes; held by the
// returned descriptor.
base::Result<base::UniqueFd> lock_configuration(const platform::SafeDirectory& data) {
  auto plans = open_subdirectory_in_directory(data, "firewall-plans");
  if (!plans) return unsafe();
  auto lock = open_file_in_directory(*plans, "configuration.lock");
  if (!lock) return unsafe();
  int locked = 0;
  do {
    locked = ::flock(lock->get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return base::fail("FIREWALL_CONFIGURATION_BUSY");
  return std::move(*lock);
}

// The TLS state, or an empty object when the data directory has no "tls" (a link to a folder
// counts as one, and is then refused).
base::Result<JsonValue> read_tls_state(const platform::SafeDirectory& data) {
  struct stat info {};
  if (::fstatat(data.fd.get(), "tls", &info, 0) != 0) return JsonValue::object();
  auto tls = open_subdirectory_in_directory(data, "tls");
  if (!tls) return unsafe();
  return read_json_object_file(*tls, std::string(kStateFile), true);
}

base::Result<void> write_state(const platform::SafeDirectory& folder, const JsonValue& state) {
  if (!write_file_atomically_in_directory(folder, kStateFile, base::json::write_json_compact(state),
                                          0, 0, 0600)) {
    return base::fail("FIREWALL_JOURNAL_UNAVAILABLE");
  }
  return {};
}

// False without a usable number, and false from the very second it names: with pending_until 1000
// it holds up to 999.
bool pending_ahead(const JsonValue& state) {
  const auto until = base::json::non_negative_integer(member_or_null(state, "pending_until"));
  return until && *until > unix_time_now();
}

}  // namespace

base::Result<JsonValue> read_json_object_file(const platform::SafeDirectory& directory,
                                              const std::string& name, bool missing_allowed) {
  // Only true absence gives the empty object. The no-follow test sees a dangling link as present,
  // so it goes on to the open below instead of passing for a missing file.
  if (missing_allowed) {
    struct stat info {};
    if (::fstatat(directory.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      return JsonValue::object();
    }
  }
  auto file = open_file_in_directory(directory, name);
  if (!file) return unsafe();
  auto value = parse_json_value_file(std::move(*file), kFirewallJsonReadLimit);
  if (!value) return invalid();
  return std::move(*value);
}

base::Result<std::uint16_t> port_from_json(const JsonValue& value) {
  // A negative number, a fraction such as 443.0 and the text "443" are all refused here. The value
  // stays 64 bits wide until the range test, as a narrowed 65616 would turn into 80.
  if (!value.is_number_unsigned()) return invalid();
  const auto number = value.get<std::uint64_t>();
  if (number < 1 || number > 65535) return invalid();
  return static_cast<std::uint16_t>(number);
}

base::Result<platform::FirewallTarget> compute_firewall_target(const JsonValue& settings,
                                                               const JsonValue& tls_state) {
  platform::FirewallTarget target;
  target.http_port = kDefaultHttpPort;
  // An absent port takes the default, but a port present as null is refused, which member_or_null
  // could not tell apart.
  if (const JsonValue* port = base::json::find_member(settings, "port"))
    target.http_port = KORVEL_TRY(port_from_json(*port));
  const JsonValue access = member_or_null(settings, "access");
  if (access.is_string()) {
    if (is_string(access, "network")) {
      target.network = true;
    } else if (!is_string(access, "local")) {
      return invalid();
    }
  }
  // Anything but the literal true means plain HTTP, and the TLS configuration is not looked at.
  // Empty settings and TLS objects thus give port 32180 with HTTP required.
  if (member_or_null(tls_state, "enabled") != JsonValue(true)) {
    target.http_required = true;
    return target;
  }
  const JsonValue config = member_or_null(tls_state, "config");
  const JsonValue mode = member_or_null(config, "mode");
  const auto https_port = [&]() -> base::Result<std::uint16_t> {
    const JsonValue* port = base::json::find_member(config, "https_port");
    if (port == nullptr) return invalid();
    return port_from_json(*port);
  };
  if (is_string(mode, "letsencrypt")) {
    const JsonValue challenge = member_or_null(config, "challenge_method");
    if (is_string(challenge, "http-01")) {
      // The http-01 challenge is fetched over HTTP from outside, so it needs network access and
      // the HTTP port; dns-01 is answered through DNS and asks for neither.
      if (!target.network) return invalid();
      target.http_required = true;
    } else if (challenge.is_string() && !is_string(challenge, "dns-01")) {
      return invalid();
    }
    target.https_port = KORVEL_TRY(https_port());
  } else if (is_string(mode, "external")) {
    target.https_port = KORVEL_TRY(https_port());
  } else if (is_string(mode, "reverse_proxy")) {
    // Here HTTP alone is served, for a proxy in front; access "network" contradicts that and is
    // refused, and no HTTPS port is set.
    if (target.network) return invalid();
    target.http_required = true;
  } else {
    return invalid();
  }
  // One port cannot carry both: port 8443 with https_port 8443 is refused.
  if (target.https_port == target.http_port) return invalid();
  return target;
}

// Steps in order; the first failure ends the reconcile, every handle and lock released with
// the frame.
asio::awaitable<base::Result<void>> reconcile_network(const Config& config,
                                                      NetworkReconcilePaths paths) {
  const fs::path folder_path = paths.state_directory / kFirewallFolder;
  KORVEL_CO_CHECK(check_root_private_path(folder_path));
  auto folder = platform::open_directory_safely(folder_path);
  if (!folder) co_return base::fail("FIREWALL_JOURNAL_UNSAFE");
  // Taken before state.json is read and held to the end, so the copy in `state` stays current
  // against others that take the same lock.
  auto instance_lock = platform::acquire_instance_lock(folder_path);
  if (!instance_lock) co_return base::fail("FIREWALL_OPERATION_BUSY");
  KORVEL_CO_CHECK(check_root_private_path(folder_path / kStateFile));
  JsonValue state = KORVEL_CO_TRY(read_json_object_file(*folder, std::string(kStateFile), false));

  const JsonValue phase = member_or_null(state, "phase");
  // "applying" is accepted as well as "completed": it is what an interrupted run leaves behind.
  if (member_or_null(state, "authorized") != JsonValue(true) ||
      !(is_string(phase, "applying") || is_string(phase, "completed"))) {
    co_return base::fail("FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED");
  }
  const JsonValue program = member_or_null(state, "program");
  if (!program.is_string()) co_return base::fail("FIREWALL_JOURNAL_UNSAFE");
  // The authorisation was given for one program; another server executable needs its own.
  if (!paths_same_file(program.get<std::string>(), config.server_executable))
    co_return base::fail("FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED");
  const auto profiles = string_array(member_or_null(state, "profiles"));
  if (!profiles) co_return base::fail("FIREWALL_JOURNAL_UNSAFE");

  auto data = platform::open_directory_safely(config.data_directory);
  if (!data) co_return unsafe();
  // Lasts across the co_awaits below, so the server cannot change its settings between reading
  // them here and applying the rules.
  const base::UniqueFd configuration_lock = KORVEL_CO_TRY(lock_configuration(*data));
  const JsonValue settings = KORVEL_CO_TRY(read_json_object_file(*data, "settings.json", true));
  const JsonValue tls_state = KORVEL_CO_TRY(read_tls_state(*data));
  const platform::FirewallTarget target =
      KORVEL_CO_TRY(compute_firewall_target(settings, tls_state));
  auto inspection = platform::inspect_firewall(target, paths.tools);
  const JsonValue verdict = co_await std::move(inspection);

  // The firewall the administrator agreed to must still be the one in charge.
  if (target.network && !base::json::json_equal(platform::observed_firewall_identity(verdict),
                                                member_or_null(state, "observed_profiles"))) {
    co_return base::fail("FIREWALL_NETWORK_PROFILE_CHANGED");
  }
  const JsonValue target_json = base::json::to_json_value(target);
  const bool unchanged = base::json::json_equal(member_or_null(state, "target"), target_json);
  // A fresh authorisation has the server's own change still to come: leave it alone.
  if (target.network && !unchanged && pending_ahead(state)) co_return base::Result<void>{};
  // The same target is not enough: with phase "applying" the rules may be half done, so the run
  // goes on and applies them again. When completed, only a leftover pending_until is cleared.
  if (unchanged && is_string(phase, "completed")) {
    const auto until = base::json::non_negative_integer(member_or_null(state, "pending_until"));
    if (until && *until != 0) {
      state["pending_until"] = 0;
      KORVEL_CO_CHECK(write_state(*folder, state));
    }
    co_return base::Result<void>{};
  }
  if (target.network && is_string(member_or_null(verdict, "state"), "blocked"))
    co_return base::fail("FIREWALL_BLOCK_REQUIRES_MANUAL_REVIEW");

  // Stored before the rules are touched: if the process dies in between, the next run finds
  // "applying" and repeats the change, even for an unchanged target.
  state["phase"] = "applying";
  state["pending_target"] = target_json;
  KORVEL_CO_CHECK(write_state(*folder, state));
  auto change = platform::apply_managed_rules(target, *profiles, paths.tools);
  const std::optional<JsonValue> result = co_await std::move(change);
  // "applying" and the pending target stay, so the next reconcile tries again.
  if (!result) co_return base::fail("FIREWALL_APPLY_OR_RECOVERY_REQUIRED");
  // `target` moves forward only after success, so after a failed change it still names the last
  // target reached. Should this write fail, the file keeps "applying" and the next run applies the
  // rules again.
  state["phase"] = "completed";
  state["target"] = target_json;
  state["result"] = *result;
  base::json::remove_member_moving_last(state, "pending_target");
  KORVEL_CO_CHECK(write_state(*folder, state));
  co_return base::Result<void>{};
}

}  // namespace korvel::updater
