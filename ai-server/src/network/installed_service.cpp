/*
 * Tells whether this process is the installed service, by combining a variable from its
 * environment with the path of its own executable.
 */
#include "korvel/server/network/installed_service.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

namespace korvel::server::network {

namespace fs = std::filesystem;

base::Result<fs::path> current_executable() {
  std::error_code error;
  // Linux adds " (deleted)" to this link's text once the running file is unlinked, so the path
  // then no longer matches the installed one.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return base::fail("STORAGE_UNAVAILABLE", 500);
  return self;
}

namespace {

// The path's steps without "." and empty ones; ".." stays a step, so a path through one
// never matches.
std::vector<fs::path> steps(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& step : path) {
    // A trailing slash yields an empty last step, so /a/./b/ and /a/b both compare as "/", "a",
    // "b".
    if (step.empty() || step == ".") continue;
    out.push_back(step);
  }
  return out;
}

}  // namespace

bool is_installed_service(bool invocation_id_set, const std::optional<fs::path>& executable) {
  if (!invocation_id_set || !executable) return false;
  return steps(*executable) == steps(fs::path(installed_server_program));
}

bool is_installed_service() {
  // systemd sets INVOCATION_ID for the services it starts, but child processes inherit it, so the
  // path has to match too.
  const bool set = std::getenv("INVOCATION_ID") != nullptr;
  const auto executable = current_executable();
  return is_installed_service(set, executable ? std::optional(*executable) : std::nullopt);
}

}  // namespace korvel::server::network
