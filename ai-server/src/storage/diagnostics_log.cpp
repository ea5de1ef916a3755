#include "korvel/server/storage/diagnostics_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/files.hpp"

namespace korvel::server::storage {
namespace {

namespace fs = std::filesystem;

// One lock for every writer of the process, whichever DiagnosticsLog it goes through, so
// that a rotation never runs beside an append.
std::mutex& diagnostics_lock() {
  static std::mutex lock;
  return lock;
}

void report_failure() {
  std::fputs("DIAGNOSTIC_WRITE_FAILED\n", stderr);
}

void optional_text(base::json::TextWriter& out, std::optional<std::string_view> text) {
  if (text)
    out.string(*text);
  else
    out.null();
}

std::string entry_line(std::uint64_t timestamp, std::string_view event,
                       std::optional<std::string_view> model,
                       std::optional<std::string_view> engine,
                       std::optional<std::string_view> code) {
  base::json::TextWriter out(base::json::Layout::compact);
  out.begin_object();
  out.key("timestamp");
  out.unsigned_integer(timestamp);
  out.key("event");
  out.string(event);
  out.key("model");
  optional_text(out, model);
  out.key("engine");
  optional_text(out, engine);
  out.key("code");
  optional_text(out, code);
  out.end_object();
  std::string line = out.take();
  line += '\n';
  return line;
}

// Removes `path` if it exists; false on any other failure.
bool remove_if_present(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Renames `from` to `to` if `from` exists; false on any other failure.
bool rename_if_present(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT;
}

// The file steps, under the diagnostics lock; false at the first failure.
bool append_entry(const DiagnosticsLog& log, std::string_view event,
                  std::optional<std::string_view> model, std::optional<std::string_view> engine,
                  std::optional<std::string_view> code) {
  const fs::path& folder = log.folder();
  if (!platform::create_private_dir_all(folder)) return false;

  const fs::path current = folder / "server.jsonl";
  struct stat info {};
  // A size that cannot be looked up (no file yet) means nothing to rotate.
  if (::stat(current.c_str(), &info) == 0 &&
      static_cast<std::uint64_t>(info.st_size) >= diagnostics_rotation_bytes) {
    const fs::path first = folder / "server.1.jsonl";
    const fs::path second = folder / "server.2.jsonl";
    if (!remove_if_present(second) || !rename_if_present(first, second) ||
        ::rename(current.c_str(), first.c_str()) != 0)
      return false;
  }

  const base::UniqueFd file(platform::retry_interrupted(
      [&] { return ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); }));
  if (!file) return false;
  return platform::write_all(file.get(),
                             entry_line(base::unix_now(log.clock()), event, model, engine, code))
      .has_value();
}

}  // namespace

DiagnosticsLog::DiagnosticsLog(std::filesystem::path data_directory, const base::Clock& clock,
                               EnabledFlag enabled)
    : folder_(std::move(data_directory) / "diagnostics"),
      clock_(&clock),
      enabled_(std::move(enabled)) {}

void write_diagnostic_log(const DiagnosticsLog& log, std::string_view event,
                          std::optional<std::string_view> model,
                          std::optional<std::string_view> engine,
                          std::optional<std::string_view> code) {
  // The setting's lock is taken and released inside enabled(), before the diagnostics lock.
  if (!log.enabled()) return;
  const std::lock_guard guard(diagnostics_lock());
  if (!append_entry(log, event, model, engine, code)) report_failure();
}

}  // namespace korvel::server::storage
