#include "korvel/server/network/configuration_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "korvel/base/blocking.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "local_files.hpp"

namespace korvel::server::network {
namespace {

constexpr std::string_view busy_code = "NETWORK_CONFIGURATION_BUSY";

}  // namespace

base::Result<ConfigurationLock> lock_network_configuration(
    const std::filesystem::path& data_directory) {
  const std::filesystem::path path = data_directory / configuration_lock_file;
  if (path.native().find('\0') != std::string::npos) {
    return base::fail("FIREWALL_PLAN_UNSAFE", 400);
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return ConfigurationLock{};
  // The folders on the way; a link in place of the file itself is the open's to refuse, so
  // that it reads as an unsafe lock file.
  KORVEL_TRY(component_storage::resolve_component_location(path.parent_path()));

  // Opened through the folders of the walk, not by the path just checked: root takes this
  // lock too, and a folder swapped for a link in between must not lead it elsewhere.
  auto opened = open_local_file(data_directory, configuration_lock_file);
  if (!opened) return base::fail("FIREWALL_PLAN_UNSAFE", 400);
  if (!*opened) return ConfigurationLock{};
  base::UniqueFd file = std::move(**opened);
  if (platform::retry_interrupted([&] { return ::flock(file.get(), LOCK_EX | LOCK_NB); }) != 0)
    return base::fail(busy_code, 409);
  return ConfigurationLock{std::move(file)};
}

boost::asio::awaitable<base::Result<ConfigurationLock>> wait_network_configuration_lock(
    const base::Clock& clock, std::filesystem::path data_directory) {
  const auto deadline = clock.monotonic_now() + configuration_lock_wait;
  while (true) {
    // The attempt opens and locks a file: blocking work.
    auto attempt = co_await base::run_blocking(
        base::blocking_pool(), [&] { return lock_network_configuration(data_directory); });
    if (attempt || attempt.error().code != busy_code || clock.monotonic_now() >= deadline) {
      co_return attempt;
    }
    co_await clock.sleep_for(configuration_lock_retry);
  }
}

}  // namespace korvel::server::network
