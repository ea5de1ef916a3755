// The installed system's update steps: the chat locks of the installation folder, the
// journal's release cache, systemctl and dpkg at their fixed paths, the settings snapshot,
// the program-file backup, and the health proof run on the calling mode's runtime.
//
// Belongs to one mode's run on its thread; the runtime must not be running elsewhere.
#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>

#include "korvel/updater/system_commands.hpp"
#include "service/journal.hpp"
#include "service/update_steps.hpp"

namespace korvel::updater {

class InstalledUpdateSteps final : public UpdateSteps {
 public:
  InstalledUpdateSteps(boost::asio::io_context& runtime, const Journal& journal,
                       std::filesystem::path systemctl = std::string(kSystemctl),
                       std::filesystem::path dpkg = std::string(kDpkg));

  base::Result<std::unique_ptr<ChatHold>> coordinate_chat(
      const std::filesystem::path& installation) override;
  base::Result<void> load_cached_release(std::string_view version) override;
  base::Result<void> stop_server_and_updater() override;
  base::Result<void> start_updater_and_server() override;
  base::Result<void> snapshot_common_settings(const std::filesystem::path& data_directory,
                                              const std::filesystem::path& snapshot) override;
  base::Result<void> restore_common_settings(const std::filesystem::path& data_directory,
                                             const std::filesystem::path& snapshot) override;
  base::Result<void> backup_program_files(const std::filesystem::path& installation,
                                          const std::filesystem::path& backup) override;
  base::Result<void> restore_program_files(const std::filesystem::path& installation,
                                           const std::filesystem::path& backup) override;
  base::Result<void> install_package(const std::filesystem::path& package) override;
  base::Result<void> wait_for_server_health(const Config& config, std::string_view version,
                                            std::uint64_t timeout_seconds) override;
  base::Result<void> verify_installed_version(std::string_view version) override;
  void disable_update_worker_unit(std::string_view transaction_id) override;
  base::Result<std::uint32_t> start_update_worker_unit(std::string_view transaction_id) override;

 private:
  boost::asio::io_context& runtime_;
  const Journal& journal_;
  std::filesystem::path systemctl_;
  std::filesystem::path dpkg_;
};

}  // namespace korvel::updater
