/*
 * Locates the knob file from the running program's path and loads it, checking the values that the
 * field types alone cannot restrict.
 */
#include "knobs.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace korvel::standin {

std::filesystem::path knob_file_path() {
  std::error_code error;
  // The path the program was started by: an installed copy finds the file installed beside it.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  // A relative name, so this fallback is looked up in the working directory.
  if (error) return "llama-server.knobs.json";
  return self.string() + ".knobs.json";
}

std::expected<Knobs, std::string> read_knobs(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only a missing file means defaults; one that exists but cannot be opened is an error.
    if (errno == ENOENT) return Knobs{};
    return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  auto knobs = base::json::read_json_file<Knobs>(std::move(fd), 256u << 20);
  if (!knobs) return std::unexpected(path.string() + ": " + base::json::describe(knobs.error()));
  // Both fields are plain strings to the JSON reader, so their allowed values are enforced here.
  if (knobs->log_stream != "stderr" && knobs->log_stream != "stdout")
    return std::unexpected(path.string() + ": log_stream is \"stderr\" or \"stdout\"");
  const auto& oom = knobs->out_of_memory;
  if (!oom.empty() && oom != "load" && oom != "ready")
    return std::unexpected(path.string() + ": out_of_memory is \"\", \"load\" or \"ready\"");
  return std::move(*knobs);
}

}  // namespace korvel::standin
