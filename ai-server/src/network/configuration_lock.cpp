#include "korvel/server/network/configuration_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "korvel/base/blocking.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/server/component_storage/locations.hpp"

namespace korvel::server::network {
namespace {

constexpr std::string_view busy_code = "NETWORK_CONFIGURATION_BUSY";

// Read-only, no final symbolic link, never blocking on a special file; a regular file with
// exactly one link, so a second name cannot lead another program to the same lock.
base::UniqueFd open_lock_file_safely(const std::filesystem::path& path) {
  base::UniqueFd file(platform::retry_interrupted(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!file) return file;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    file.reset();
  }
  return file;
}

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

  base::UniqueFd file = open_lock_file_safely(path);
  if (!file) return base::fail("FIREWALL_PLAN_UNSAFE", 400);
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
