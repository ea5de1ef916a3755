/*
 * Issues firewall plans that expire soon. issue_firewall_plan takes settings that were diagnosed
 * shortly before, works out the diagnosis digest again from the present state and refuses when it
 * differs from the one sent in. The plan is then validated, stored under its id with a mac, and
 * answered with the program and arguments to run locally. File and digest inputs are read on the
 * blocking pool, and counting the live plans and writing the new one share one configuration lock,
 * so two requests cannot both take the last free place.
 */
#include "korvel/server/network/firewall_plans.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/base/blocking.hpp"
#include "korvel/base/crypto/constant_time.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/platform/folder_listing.hpp"
#include "korvel/server/component_storage/display_path.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/network/configuration_identity.hpp"
#include "korvel/server/network/configuration_lock.hpp"
#include "korvel/server/network/diagnostics.hpp"
#include "korvel/server/network/exposure.hpp"
#include "korvel/server/network/installed_service.hpp"
#include "korvel/server/network/plan_file.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::network {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = base::json;
using json::JsonValue;

namespace {

constexpr std::array<std::string_view, 3> profile_names = {"Domain", "Private", "Public"};

base::Error stale() {
  return base::Error{"NETWORK_DIAGNOSTIC_STALE", 409};
}

// 32 lower-case hex digits of a fresh version-4 UUID.
std::string new_plan_id() {
  std::string id = base::new_uuid_text();
  // The 36 characters of a UUID lose their four dashes and become the 32 that is_lower_hex32 asks
  // for. A plan stored under a name of another form would be skipped by census_live_plans and so
  // escape the limit.
  std::erase(id, '-');
  return id;
}

// The folder of plans (0700, one level) and its lock file (created empty and flushed once,
// never replaced); an existing entry in either place is left for the checks that follow.
base::Result<void> prepare_plans_folder(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    if (auto made = platform::create_private_dir(folder); !made)
      return std::unexpected(storage::storage_error(made.error()));
  }
  KORVEL_TRY(component_storage::resolve_component_location(folder));
  const fs::path lock = folder / fs::path(configuration_lock_file).filename();
  // O_EXCL makes the open fail with EEXIST when the name is taken, even by a link, so a lock file
  // that another process may hold stays the same file.
  base::UniqueFd created(platform::retry_interrupted([&] {
    return ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }));
  if (!created) {
    if (errno == EEXIST) return {};
    return std::unexpected(storage::storage_error(platform::IoError::last()));
  }
  if (::fsync(created.get()) != 0)
    return std::unexpected(storage::storage_error(platform::IoError::last()));
  return {};
}

// Steps that touch the disk, under the configuration lock: the folder, the census, the
// write. The lock is released when this returns.
base::Result<void> store_plan(const PlanParts& parts, PlanDocument& plan, std::uint64_t now) {
  const fs::path folder = parts.data_directory / plans_folder;
  KORVEL_TRY(prepare_plans_folder(folder));
  // The folder step above runs first because it creates the lock file. The lock then has to cover
  // both the count and the write, or another request could add a plan between them.
  const ConfigurationLock lock = KORVEL_TRY(lock_network_configuration(parts.data_directory));
  const std::size_t live = KORVEL_TRY(census_live_plans(folder, now));
  if (live >= live_plan_limit) return base::fail("FIREWALL_PLAN_LIMIT", 429);
  // Computed last, when the other fields are final: a later change to one that plan_mac_text
  // covers would leave the stored mac wrong.
  plan.mac = digest_with_live_secret(parts.records, plan_mac_text(plan));
  return write_plan_document(parts.data_directory, plan.id + ".json", plan);
}

}  // namespace

bool is_lower_hex32(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_valid_plan_target(const PlanDocument& plan) {
  const auto& target = plan.target;
  if (!is_lower_hex32(plan.id) || target.http_port == 0) return false;
  // An absent HTTPS port is accepted, but a present one must be nonzero and differ from the HTTP
  // port: 80 with 443 passes, 80 with 80 does not.
  if (target.https_port && (*target.https_port == 0 || *target.https_port == target.http_port))
    return false;
  if (plan.profiles.empty() || plan.profiles.size() > 3) return false;
  return std::all_of(plan.profiles.begin(), plan.profiles.end(), [](const std::string& profile) {
    return std::find(profile_names.begin(), profile_names.end(), profile) != profile_names.end();
  });
}

// Counts the plans that still hold a place and deletes expired ones on the way. Files with other
// names, and those that cannot be opened or parsed, are neither counted nor deleted.
base::Result<std::size_t> census_live_plans(const fs::path& folder, std::uint64_t now) {
  const std::vector<platform::FolderEntry> entries =
      KORVEL_TRY_MAP(platform::list_folder(folder), storage::storage_error);
  std::size_t live = 0;
  for (const platform::FolderEntry& entry : entries) {
    const fs::path name(entry.name);
    if (name.extension() != ".json") continue;
    const auto stem = utf8_or_none(name.stem().native());
    if (!stem || !is_lower_hex32(*stem)) continue;
    const fs::path path = folder / name;
    auto file = platform::open_regular_file_safely(path);
    if (!file) continue;
    auto plan = read_plan_document_json(std::move(*file));
    if (!plan) continue;
    // The last second still counts: a plan with expires_at 1000 is live at 1000 and removed at
    // 1001. It is left out of the count even if the unlink fails.
    if (plan->expires_at < now) {
      ::unlink(path.c_str());
      continue;
    }
    ++live;
  }
  return live;
}

asio::awaitable<base::Result<JsonValue>> issue_firewall_plan(PlanParts parts, PlanRequest body) {
  // The slot is a local of the coroutine, so it is held across each wait below until the request
  // ends.
  KORVEL_CO_TRY_AWAIT(CheckGate::Slot slot, parts.gate.try_take());
  const std::uint64_t now = base::unix_now(parts.clock);
  // The times are unsigned, so a check time in the future is refused before the subtraction could
  // wrap. An age of exactly diagnostic_lifetime_seconds is still accepted.
  if (now < body.checked_at || now - body.checked_at > diagnostic_lifetime_seconds)
    co_return std::unexpected(stale());

  ExaminedExposure exposure{settings_or_current(body.diagnostic.settings, parts.records), {}};
  KORVEL_CO_CHECK(core::as_api_result(core::validate_settings(exposure.settings)));
  KORVEL_CO_TRY_AWAIT(exposure.tls, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return tls_config_when_active(parts.tls_state, body.diagnostic.tls);
                      }));
  KORVEL_CO_CHECK(validate_examined(exposure));
  KORVEL_CO_CHECK(validate_exposure_settings(exposure.settings, exposure.tls));
  const platform::FirewallTarget target = exposure_firewall_target(exposure.settings, exposure.tls);
  // Only the error matters here: it ends the request before the firewall is inspected or a plan is
  // stored. The path itself is read again for the answer.
  KORVEL_CO_CHECK(current_executable());

  platform::FirewallTools tools = parts.tools;
  const JsonValue inspection = co_await platform::inspect_firewall(target, std::move(tools));
  JsonValue manager = firewall_manager_state(inspection);
  KORVEL_CO_TRY_AWAIT(std::string baseline, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return configuration_baseline(parts.records, parts.tls_state);
                      }));
  // The caller's checked_at is part of the text, so moving it forward to pass the age test gives
  // another digest. So does a change since the diagnosis in the baseline, target, TLS state or
  // firewall manager state.
  const std::string expected = digest_with_live_secret(
      parts.records,
      diagnostic_binding_text(baseline, target, exposure.tls, manager, body.checked_at));
  if (!base::crypto::constant_time_eq(expected, body.configuration_id))
    co_return std::unexpected(stale());

  PlanDocument plan;
  plan.id = new_plan_id();
  plan.expires_at = base::unix_now(parts.clock) + plan_lifetime_seconds;
  // baseline and manager may be moved from only now, after the digest above has used them.
  plan.baseline = std::move(baseline);
  plan.target = target;
  plan.profiles = std::move(body.profiles);
  plan.observed_profiles = std::move(manager);
  if (!is_valid_plan_target(plan)) co_return base::fail("INVALID_FIREWALL_PLAN", 400);

  // The lambda borrows parts and plan from the coroutine frame, which stays alive because the
  // coroutine waits for the result. store_plan fills in the mac, which is not part of the answer.
  KORVEL_CO_CHECK(co_await base::run_blocking(
      base::blocking_pool(), [&] { return store_plan(parts, plan, base::unix_now(parts.clock)); }));
  KORVEL_CO_TRY_AWAIT(fs::path program, current_executable());
  JsonValue arguments = JsonValue::array({"--apply-network-plan", plan.id});
  co_return json::object_from_entries({
      {"id", plan.id},
      {"expires_at", plan.expires_at},
      {"target", json::to_json_value(plan.target)},
      {"profiles", plan.profiles},
      {"scope", "all_remote_addresses"},
      {"program", component_storage::display_path(program)},
      {"arguments", std::move(arguments)},
      {"requires_local_administrator", true},
      {"execution", "local_procedure"},
  });
}

}  // namespace korvel::server::network
