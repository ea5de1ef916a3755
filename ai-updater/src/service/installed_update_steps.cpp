/*
 * Carries out the steps of an update by passing each to the function that does the work, adding
 * the systemctl and dpkg paths and the journal's state directory where needed. Most methods only
 * forward. Chat coordination also wraps the locks in an object the caller owns, and the health
 * wait drives a coroutine to its end on the shared runtime, so that callers see a plain blocking
 * call.
 */
#include "service/installed_update_steps.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "service/chat_coordination.hpp"
#include "service/common_settings.hpp"
#include "service/program_files_backup.hpp"
#include "service/server_health.hpp"

namespace korvel::updater {
namespace {

// Ties the locks to the life of a ChatHold: chat programs stay out until the caller destroys the
// pointer it was given.
class HeldChatLocks final : public ChatHold {
 public:
  explicit HeldChatLocks(ChatLocks locks) : locks_(std::move(locks)) {}
  ~HeldChatLocks() override { close_chat_locks(locks_); }

 private:
  ChatLocks locks_;
};

}  // namespace

// The runtime is kept by reference and must outlive this object.
InstalledUpdateSteps::InstalledUpdateSteps(boost::asio::io_context& runtime, const Journal& journal,
                                           std::filesystem::path systemctl,
                                           std::filesystem::path dpkg)
    : runtime_(runtime),
      journal_(journal),
      systemctl_(std::move(systemctl)),
      dpkg_(std::move(dpkg)) {}

base::Result<std::unique_ptr<ChatHold>> InstalledUpdateSteps::coordinate_chat(
    const std::filesystem::path& installation) {
  // The updater:: prefix is needed: inside the class the plain name finds this method, not the
  // free function. With no times given, the default 120-second close deadline applies.
  ChatLocks locks = KORVEL_TRY(updater::coordinate_chat(installation));
  return std::make_unique<HeldChatLocks>(std::move(locks));
}

base::Result<void> InstalledUpdateSteps::load_cached_release(std::string_view version) {
  KORVEL_TRY(journal_.load_cached_release(version));
  return {};
}

base::Result<void> InstalledUpdateSteps::stop_server_and_updater() {
  return updater::stop_server_and_updater(systemctl_);
}

base::Result<void> InstalledUpdateSteps::start_updater_and_server() {
  return updater::start_updater_and_server(systemctl_);
}

base::Result<void> InstalledUpdateSteps::snapshot_common_settings(
    const std::filesystem::path& data_directory, const std::filesystem::path& snapshot) {
  return updater::snapshot_common_settings(data_directory, snapshot);
}

base::Result<void> InstalledUpdateSteps::restore_common_settings(
    const std::filesystem::path& data_directory, const std::filesystem::path& snapshot) {
  return updater::restore_common_settings(data_directory, snapshot);
}

base::Result<void> InstalledUpdateSteps::backup_program_files(
    const std::filesystem::path& installation, const std::filesystem::path& backup) {
  return updater::backup_program_files(installation, backup);
}

base::Result<void> InstalledUpdateSteps::restore_program_files(
    const std::filesystem::path& installation, const std::filesystem::path& backup) {
  return updater::restore_program_files(installation, backup);
}

base::Result<void> InstalledUpdateSteps::install_package(const std::filesystem::path& package) {
  return updater::install_package(package, dpkg_);
}

base::Result<void> InstalledUpdateSteps::wait_for_server_health(const Config& config,
                                                                std::string_view version,
                                                                std::uint64_t timeout_seconds) {
  HealthOptions options;
  options.systemctl = systemctl_;
  // Stays empty until the completion handler runs, so a run() that ends without it is reported as
  // a failure below.
  std::optional<base::Result<void>> outcome;
  // An io_context that has run out of work stays stopped, and run() would then return at once with
  // the coroutine untouched.
  runtime_.restart();
  boost::asio::co_spawn(
      runtime_,
      updater::wait_for_server_health(config, std::string(version), timeout_seconds, options),
      [&outcome](std::exception_ptr failure, base::Result<void> result) {
        if (failure) {
          outcome = base::fail("UPDATER_RUNTIME_FAILED");
        } else {
          outcome = std::move(result);
        }
      });
  // Blocks this thread until the context has no work left. The handler writes to a local of this
  // function, so it must have run before the return.
  runtime_.run();
  return outcome ? std::move(*outcome) : base::fail("UPDATER_RUNTIME_FAILED");
}

base::Result<void> InstalledUpdateSteps::verify_installed_version(std::string_view version) {
  // An earlier health wait leaves the context stopped, so it is made ready again before it is
  // handed on.
  runtime_.restart();
  return updater::verify_installed_version(runtime_, version, journal_.state_directory());
}

void InstalledUpdateSteps::disable_update_worker_unit(std::string_view transaction_id) {
  updater::disable_update_worker_unit(transaction_id, systemctl_);
}

base::Result<std::uint32_t> InstalledUpdateSteps::start_update_worker_unit(
    std::string_view transaction_id) {
  return updater::start_update_worker_unit(transaction_id, journal_.state_directory(), systemctl_);
}

}  // namespace korvel::updater
