/*
 * Brings the managed firewall rules in step with the local configuration, as a command run by
 * root. With a plan id it applies that plan after checking it against the stored secret, settings
 * and firewall state; with `remove` it withdraws network access; with neither it renews the rules
 * from the saved settings. Everything is read and checked first, under the configuration lock and
 * then the journal lock. The journal is written as "applying" before the rules change and as
 * "completed" after, so an interrupted run can be recognised. run_firewall_command_program wraps
 * this into output and an exit code.
 */
#include "korvel/server/network/firewall_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "firewall_journal.hpp"
#include "korvel/base/blocking.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/crypto/constant_time.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/json.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/platform/firewall_inspection.hpp"
#include "korvel/platform/instance_lock.hpp"
#include "korvel/platform/managed_rules.hpp"
#include "korvel/server/core_state/settings_file.hpp"
#include "korvel/server/network/configuration_identity.hpp"
#include "korvel/server/network/configuration_lock.hpp"
#include "korvel/server/network/exposure.hpp"
#include "korvel/server/network/firewall_plans.hpp"
#include "korvel/server/network/installed_service.hpp"
#include "korvel/server/network/plan_document.hpp"
#include "korvel/server/security/records.hpp"
#include "korvel/server/security/security_file.hpp"
#include "korvel/server/tls/record_files.hpp"
#include "korvel/server/tls/state.hpp"
#include "korvel/updater/config.hpp"
#include "korvel/updater/private_directory.hpp"
#include "korvel/updater/server_process.hpp"
#include "local_files.hpp"

namespace korvel::server::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::json::JsonValue;

constexpr std::size_t journal_limit = 32768;
// How long a plan may live, and how long an apply is recorded as freshly granted.
constexpr std::uint64_t plan_lifetime_seconds = 300;
constexpr std::uint64_t pending_seconds = 300;

std::unexpected<base::Error> fail(std::string_view code) {
  return base::fail(code);
}
auto invalid() {
  return fail("FIREWALL_LOCAL_CONFIGURATION_INVALID");
}

// Whatever is wrong with the content, the caller sees one error code and no parse details.
template <class T>
base::Result<T> parse_local(const std::string& bytes) {
  auto record = base::json::read_json_bytes<T>(bytes);
  if (!record) return invalid();
  return std::move(*record);
}

// A file that must be there.
base::Result<std::string> required_file(const fs::path& base, std::string_view name,
                                        std::size_t limit) {
  std::optional<std::string> bytes = KORVEL_TRY(read_local_file(base, name, limit));
  if (!bytes) return fail("FIREWALL_LOCAL_CONFIGURATION_REQUIRED");
  return std::move(*bytes);
}

// A record of the data directory, reached as every local file is and read by its owner's
// reader within the owner's limit; none when it does not exist.
template <class T>
using RecordReader = base::json::JsonResult<T> (*)(base::UniqueFd fd, std::size_t limit);

// A missing file gives an empty optional, so each caller decides between a default and an error. A
// file that cannot be read and one with bad content fail with different codes.
template <class T>
base::Result<std::optional<T>> load_local_record(const fs::path& data, std::string_view name,
                                                 std::size_t limit, RecordReader<T> read) {
  std::optional<base::UniqueFd> file = KORVEL_TRY(open_local_file(data, name));
  if (!file) return std::optional<T>();
  auto record = read(std::move(*file), limit);
  if (!record && record.error().kind == base::json::FailureKind::read_failed)
    return fail("FIREWALL_LOCAL_CONFIGURATION_REQUIRED");
  if (!record) return invalid();
  return std::optional<T>(std::move(*record));
}

// No settings file means the default settings, not a failure; a damaged file does fail.
base::Result<core::Settings> load_local_settings(const fs::path& data) {
  std::optional<core::Settings> settings = KORVEL_TRY(load_local_record(
      data, core_state::settings_file, core_state::settings_file_limit, &core::read_settings_json));
  return settings ? std::move(*settings) : core::default_settings();
}

base::Result<tls::TlsState> load_local_tls_state(const fs::path& data) {
  std::optional<tls::TlsState> state = KORVEL_TRY(load_local_record(
      data, tls::tls_state_file, tls::tls_state_file_limit, &tls::read_tls_state_json));
  return state ? std::move(*state) : tls::TlsState{};
}

// The id becomes part of a file name. firewall_command has tested it with is_lower_hex32 by then,
// so it holds no separator or dot; a new caller must do the same.
base::Result<PlanDocument> load_local_plan(const fs::path& data, const std::string& id) {
  const std::string bytes =
      KORVEL_TRY(required_file(data, "firewall-plans/" + id + ".json", plan_document_limit));
  return parse_local<PlanDocument>(bytes);
}

// There is no default here: without the stored secret neither the plan's MAC nor its baseline can
// be checked.
base::Result<security::Security> load_local_security(const fs::path& data) {
  std::optional<security::Security> security = KORVEL_TRY(load_local_record(
      data, security::security_file, security::security_file_limit, &security::read_security_json));
  if (!security) return fail("FIREWALL_LOCAL_CONFIGURATION_REQUIRED");
  return std::move(*security);
}

std::vector<std::string> all_profiles() {
  return {platform::kFirewallProfileNames.begin(), platform::kFirewallProfileNames.end()};
}

// The journal's profiles when they are 1 to 3 known names, else all three.
std::vector<std::string> profiles_of(const std::optional<JsonValue>& journal) {
  const JsonValue* profiles = journal ? base::json::find_member(*journal, "profiles") : nullptr;
  if (profiles == nullptr || !profiles->is_array()) return all_profiles();
  std::vector<std::string> names;
  for (const JsonValue& entry : *profiles) {
    // One entry that is not a string discards the whole list, so a partly readable list is never
    // used.
    if (!entry.is_string()) return all_profiles();
    names.push_back(entry.get<std::string>());
  }
  return platform::is_valid_firewall_profile_list(names) ? names : all_profiles();
}

// The program that last completed a firewall change, kept across interrupted runs.
JsonValue previous_program_of(const std::optional<JsonValue>& journal) {
  if (!journal || !journal->is_object()) return nullptr;
  const JsonValue phase = base::json::member_or_null(*journal, "phase");
  // If program A completed a change and B was then interrupted, the journal says "applying" with
  // program B and previous_program A, and A is returned. Had B completed, its own "program" would
  // be returned.
  JsonValue program = base::json::member_or_null(
      *journal, phase.is_string() && phase.get<std::string>() == "completed" ? "program"
                                                                             : "previous_program");
  return program.is_string() ? program : JsonValue(nullptr);
}

// A missing journal, a missing member or a value that is not a boolean all count as not
// authorized.
bool previous_authorized(const std::optional<JsonValue>& journal) {
  const JsonValue* value = journal ? base::json::find_member(*journal, "authorized") : nullptr;
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Fills the fields both phases share. The caller adds the others, such as previous_program or the
// result.
FirewallJournal journal_record(std::string_view phase, const platform::FirewallTarget& target,
                               const std::vector<std::string>& profiles, const std::string& program,
                               std::uint64_t at) {
  FirewallJournal record;
  record.phase = std::string(phase);
  record.target = target;
  record.profiles = profiles;
  record.program = program;
  record.at = at;
  return record;
}

base::Result<void> write_journal(const fs::path& path, const FirewallJournal& record) {
  if (!platform::write_file_atomic(path, base::json::write_json_compact(record))) {
    return fail("FIREWALL_JOURNAL_UNAVAILABLE");
  }
  return {};
}

// Steps that read and check before anything changes: the plan's checks in apply mode.
base::Result<void> check_plan(const PlanDocument& plan, const std::string& id,
                              const core::Settings& settings, const tls::TlsState& state,
                              const security::Security& security, std::uint64_t now) {
  // Each failed check gives this same code, so the answer does not tell which one failed.
  const auto stale = [] { return fail("FIREWALL_PLAN_STALE_OR_INVALID"); };
  // The id inside the document must equal the one asked for, so a plan file copied under another
  // name is refused.
  if (!is_valid_plan_target(plan) || plan.id != id) return stale();
  // With now at 1000, an expires_at from 1000 to 1300 passes; 999 has expired and 1301 lies
  // further ahead than a plan may live.
  if (plan.expires_at < now || plan.expires_at > now + plan_lifetime_seconds) return stale();
  const std::string mac = base::crypto::hmac_sha256_hex(security.secret, plan_mac_text(plan));
  // The MAC ties the plan's text to the stored secret. It is compared in constant time, so timing
  // does not show how much of it matched.
  if (!base::crypto::constant_time_eq(plan.mac, mac)) return stale();
  const std::string baseline = configuration_baseline_of(settings, state, security.secret);
  // The baseline is computed anew from the files just read, so a plan made before a change of
  // settings or TLS configuration no longer applies.
  if (!base::crypto::constant_time_eq(plan.baseline, baseline)) return stale();
  return {};
}

}  // namespace

asio::awaitable<base::Result<std::string>> firewall_command(std::optional<std::string> plan_id,
                                                            bool remove) {
  const bool apply = plan_id.has_value();
  // Comes first, so a caller without root gets this answer before any configuration is read.
  if (::geteuid() != 0) co_return fail("FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED");
  auto config = updater::load_updater_config();
  if (!config) co_return fail("FIREWALL_INSTALLED_SERVICE_REQUIRED");
  auto executable = current_executable();
  // The journal keeps the program as text.
  if (!executable || !base::is_valid_utf8(executable->native())) {
    co_return fail("FIREWALL_PROGRAM_UNAVAILABLE");
  }
  const std::string program = executable->native();
  // The command must be the very program named in the updater's configuration; another copy of the
  // binary is turned away.
  if (!updater::paths_same_file(*executable, config->server_executable)) {
    co_return fail("FIREWALL_INSTALLED_SERVICE_REQUIRED");
  }
  const fs::path data = config->data_directory;
  // Held until the coroutine ends, so others taking this lock are refused while the files are read
  // and the rules change. The lock is empty when the lock file does not exist, and the command
  // then goes on.
  const ConfigurationLock configuration_lock = KORVEL_CO_TRY(lock_network_configuration(data));

  core::Settings settings = core::default_settings();
  // A removal works from the default settings and reads neither the settings nor the TLS file, so
  // a damaged one cannot stop it.
  if (!remove) {
    settings = KORVEL_CO_TRY(load_local_settings(data));
  }
  if (auto valid = core::validate_settings(settings); !valid) {
    co_return fail(valid.error().code);
  }
  tls::TlsState tls_state;
  std::optional<tls::TlsConfig> tls_config;
  if (!remove) {
    tls_state = KORVEL_CO_TRY(load_local_tls_state(data));
    // The same rule as in tls_config_when_active: a stored configuration counts when it is enabled
    // or in reverse-proxy mode.
    if (tls_state.config &&
        (tls_state.enabled || tls_state.config->mode == tls::TlsMode::reverse_proxy)) {
      tls_config = tls_state.config;
    }
  }
  platform::FirewallTarget target = exposure_firewall_target(settings, tls_config);
  std::vector<std::string> profiles = all_profiles();

  if (apply) {
    if (!is_lower_hex32(*plan_id)) co_return fail("INVALID_FIREWALL_PLAN");
    // Applying a plan also needs the service to be running, with this same executable as its main
    // process.
    auto pid = updater::read_server_main_pid();
    if (!pid || !updater::process_executable_matches(static_cast<pid_t>(*pid), *executable)) {
      co_return fail("FIREWALL_INSTALLED_SERVICE_REQUIRED");
    }
    const PlanDocument plan = KORVEL_CO_TRY(load_local_plan(data, *plan_id));
    const security::Security security = KORVEL_CO_TRY(load_local_security(data));
    const std::uint64_t now = base::unix_now(base::SystemClock::instance());
    KORVEL_CO_CHECK(check_plan(plan, *plan_id, settings, tls_state, security, now));
    // The firewall is inspected again for the plan's target. If the manager, profiles or zones
    // differ from those recorded in the plan, the plan was made for another situation and is
    // refused.
    auto look = platform::inspect_firewall(plan.target);
    const JsonValue seen = co_await std::move(look);
    if (!base::json::json_equal(firewall_manager_state(seen), plan.observed_profiles)) {
      co_return fail("FIREWALL_NETWORK_PROFILE_CHANGED");
    }
    // From here on the checked plan replaces the target and profiles derived from the settings.
    target = plan.target;
    profiles = plan.profiles;
  }
  // The target keeps its ports but no longer asks for network access.
  if (remove) target.network = false;

  const fs::path journal_folder =
      fs::path(updater::kUpdaterStateDirectory) / firewall_journal_folder;
  // The folder must exist before the lock inside it can be taken.
  if (!updater::ensure_private_directory(journal_folder)) {
    co_return fail("FIREWALL_JOURNAL_UNAVAILABLE");
  }
  // Taken before the journal is read and held to the end, so a second run cannot write between
  // this read and the writes below.
  auto journal_lock = platform::acquire_instance_lock(journal_folder);
  if (!journal_lock) co_return fail("FIREWALL_OPERATION_BUSY");

  const fs::path journal_path = journal_folder / "state.json";
  std::optional<JsonValue> journal;
  struct stat info {};
  // A first run finds no journal and goes on without one. A journal that is there but cannot be
  // read or parsed ends the command before any rule changes.
  if (::stat(journal_path.c_str(), &info) == 0) {
    const std::optional<std::string> bytes = KORVEL_CO_TRY(
        read_local_file(updater::kUpdaterStateDirectory,
                        std::string(firewall_journal_folder) + "/state.json", journal_limit));
    if (!bytes) co_return fail("FIREWALL_LOCAL_CONFIGURATION_REQUIRED");
    auto value = base::json::read_json_bytes<JsonValue>(*bytes);
    if (!value) co_return invalid();
    journal = std::move(*value);
  }
  // Without a plan the profiles come from the last journal, so renewing or removing works on the
  // same ones as before.
  if (!apply) profiles = profiles_of(journal);

  auto before = platform::inspect_firewall(target);
  const JsonValue inspection = co_await std::move(before);
  // A firewall reported as blocked ends the command here, before the journal or the rules are
  // touched.
  if (base::json::member_or_null(inspection, "state") == "blocked") {
    co_return fail("FIREWALL_BLOCK_REQUIRES_MANUAL_REVIEW");
  }

  const std::uint64_t started = base::unix_now(base::SystemClock::instance());
  FirewallJournal applying = journal_record("applying", target, profiles, program, started);
  applying.previous_program = previous_program_of(journal);
  // Must be on disk before the first rule changes. If the run dies in between, the journal still
  // says "applying" and names the program that last completed a change.
  KORVEL_CO_CHECK(write_journal(journal_path, applying));

  // The change checks the target and the profiles once more before it runs any tool.
  auto change = platform::apply_managed_rules(target, profiles);
  std::optional<JsonValue> result = co_await std::move(change);
  // The journal stays at "applying" in this case, since some rules may already have changed.
  if (!result) co_return fail("FIREWALL_APPLY_OR_RECOVERY_REQUIRED");

  const std::uint64_t finished = base::unix_now(base::SystemClock::instance());
  FirewallJournal completed = journal_record("completed", target, profiles, program, finished);
  completed.result = *result;
  // Applying a plan grants the authorization and a removal withdraws it; a renewal carries over
  // what the earlier journal said.
  completed.authorized = apply ? true : (remove ? false : previous_authorized(journal));
  // This is the firewall state seen before the change, not after it.
  completed.observed_profiles = firewall_manager_state(inspection);
  // A plan finished at 1000 is pending until 1300; the other modes store 0.
  completed.pending_until = apply ? finished + pending_seconds : 0;
  KORVEL_CO_CHECK(write_journal(journal_path, completed));

  if (apply) {
    // The plan is deleted only after the completed journal is written. If the deletion fails, the
    // command reports an error although the rules and the journal already stand.
    if (!remove_local_file(data, "firewall-plans/" + *plan_id + ".json")) {
      co_return fail("FIREWALL_PLAN_CLEANUP_REQUIRED");
    }
  }
  co_return base::json::write_json_compact(*result);
}

// Prints the result to standard output and returns 0, or prints just an error code to standard
// error and returns 1.
int run_firewall_command_program(std::optional<std::string> plan, bool remove) {
  std::optional<base::Result<std::string>> outcome;
  try {
    asio::io_context runtime(1);
    asio::co_spawn(runtime, firewall_command(std::move(plan), remove),
                   [&](std::exception_ptr error, base::Result<std::string> result) {
                     // An exception from the coroutine leaves `outcome` empty, which is reported
                     // below with the general recovery code.
                     if (!error) outcome = std::move(result);
                   });
    // Returns once the coroutine has finished and no work is left, so `outcome` can be read
    // without a lock.
    runtime.run();
  } catch (const std::exception&) {
    // Drops any result already stored, so an exception out of the run is not reported as a
    // success.
    outcome.reset();
  }
  // The outer optional is empty when the run threw; the inner result holds an error when the
  // command itself refused or failed.
  if (!outcome || !*outcome) {
    std::cerr << (outcome ? outcome->error().code
                          : std::string("FIREWALL_APPLY_OR_RECOVERY_REQUIRED"))
              << '\n'
              << std::flush;
    return 1;
  }
  std::cout << **outcome << '\n' << std::flush;
  return 0;
}

}  // namespace korvel::server::network
