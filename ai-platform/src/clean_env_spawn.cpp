#include "korvel/platform/clean_env_spawn.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "korvel/base/error.hpp"

namespace korvel::platform {
namespace {

// The only variables an engine gets, copied in this order when set.
constexpr std::string_view kKeptVariables[] = {
    "SystemRoot", "WINDIR", "ProgramFiles",    "ProgramW6432",         "PATH",
    "TEMP",       "TMP",    "LD_LIBRARY_PATH", "CUDA_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES",
};

std::vector<std::pair<std::string, std::string>> kept_environment() {
  std::vector<std::pair<std::string, std::string>> environment;
  for (std::string_view name : kKeptVariables) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) environment.emplace_back(key, value);
  }
  return environment;
}

// The path less its last component, with empty and "." components skipped as a path
// reader would; nullopt when nothing is left to take a last component from ("/", "").
std::optional<std::string> parent_folder(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  if (components.empty()) return std::nullopt;
  std::string folder = "/";
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (i > 0) folder += '/';
    folder += components[i];
  }
  return folder;
}

}  // namespace

IoResult<SpawnedChild> spawn_with_clean_env(const boost::asio::any_io_executor& executor,
                                            const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments,
                                            bool capture_output, int death_signal) {
  const IoError invalid = IoError::fixed(IoErrorKind::other, kInvalidExecutable);
  // Relative paths are refused: the working directory changes before the program is found.
  const std::string& path = executable.native();
  if (path.empty() || path.front() != '/') return std::unexpected(invalid);
  std::optional<std::string> folder = parent_folder(path);
  if (!folder) return std::unexpected(invalid);

  SpawnOptions options;
  options.program = executable;
  options.arguments = arguments;
  options.environment = kept_environment();
  options.working_directory = std::move(*folder);
  options.new_process_group = true;
  options.stdin_mode = Stdio::null_device;
  options.stdout_mode = capture_output ? Stdio::pipe : Stdio::null_device;
  options.stderr_mode = capture_output ? Stdio::pipe : Stdio::null_device;
  options.death_signal = death_signal;

  ChildProcess child = KORVEL_TRY(spawn_process(executor, options));
  const pid_t pid = child.pid();
  // Releasing `child` on this path kills the process.
  if (pid <= 0) return std::unexpected(IoError::fixed(IoErrorKind::other, kProcessMissing));
  return SpawnedChild{std::move(child), static_cast<std::uint32_t>(pid)};
}

}  // namespace korvel::platform
