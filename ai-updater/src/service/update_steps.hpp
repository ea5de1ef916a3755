// The operations on the machine through which an update transaction acts: the chat locks,
// the release cache, the server and updater units, the settings snapshot, the program-file
// backup, the package manager, the health proof and the worker unit. The worker, the
// rollback and the recovery call them only through this interface, so their order and the
// journal marks between them can be tested step by step; `installed_update_steps` gives the
// installed system's.
//
// Every call blocks until its operation has ended. Failures are the updater's code texts of
// the operation behind each call. One caller at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/updater/config.hpp"

namespace korvel::updater {

// Held chat locks: chat programs are closed and new ones kept out until it is destroyed.
class ChatHold {
 public:
  virtual ~ChatHold() = default;
};

class UpdateSteps {
 public:
  virtual ~UpdateSteps() = default;

  // Closes the chat programs of the installation folder and keeps new ones out (up to 120 s);
  // UPDATE_CHAT_REFUSED and the other chat codes.
  virtual base::Result<std::unique_ptr<ChatHold>> coordinate_chat(
      const std::filesystem::path& installation) = 0;
  // The cached release of `version` proved again; UPDATE_CACHE_MISSING, UPDATE_CACHE_INVALID.
  virtual base::Result<void> load_cached_release(std::string_view version) = 0;
  // UPDATE_SERVICE_FAILED at the first unit that fails.
  virtual base::Result<void> stop_server_and_updater() = 0;
  virtual base::Result<void> start_updater_and_server() = 0;
  virtual base::Result<void> snapshot_common_settings(const std::filesystem::path& data_directory,
                                                      const std::filesystem::path& snapshot) = 0;
  virtual base::Result<void> restore_common_settings(const std::filesystem::path& data_directory,
                                                     const std::filesystem::path& snapshot) = 0;
  virtual base::Result<void> backup_program_files(const std::filesystem::path& installation,
                                                  const std::filesystem::path& backup) = 0;
  virtual base::Result<void> restore_program_files(const std::filesystem::path& installation,
                                                   const std::filesystem::path& backup) = 0;
  // UPDATE_INSTALL_FAILED.
  virtual base::Result<void> install_package(const std::filesystem::path& package) = 0;
  // The restarted server proven to run `version` and healthy within `timeout_seconds`;
  // UPDATE_HEALTH_TIMEOUT and the other health codes.
  virtual base::Result<void> wait_for_server_health(const Config& config, std::string_view version,
                                                    std::uint64_t timeout_seconds) = 0;
  // The installed server proven to be `version` (the restore modes' proof).
  virtual base::Result<void> verify_installed_version(std::string_view version) = 0;
  // Failures are ignored.
  virtual void disable_update_worker_unit(std::string_view transaction_id) = 0;
  // The number the start returns (0); UPDATE_WORKER_UNAVAILABLE.
  virtual base::Result<std::uint32_t> start_update_worker_unit(std::string_view transaction_id) = 0;
};

}  // namespace korvel::updater
