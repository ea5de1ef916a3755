// The server's diagnostics log: JSON lines in "diagnostics/server.jsonl" of the data
// directory, rotated at 5 MiB into "server.1.jsonl" and "server.2.jsonl" (older text is
// dropped). Nothing is written while the administrator's `diagnostic_logs` setting is off.
//
// `DiagnosticsLog` holds where the log lies, the clock of its timestamps and how to read the
// setting; the application state owns one. `write_diagnostic_log` may be called from any
// thread or task: it reads the setting first (through the given function, which takes the
// records lock for that read only), then does all its file work under one process-wide lock,
// never while the setting's lock is held. It blocks while it works on the files. A failure
// never reaches the caller: it prints "DIAGNOSTIC_WRITE_FAILED" on standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "korvel/base/clock.hpp"

namespace korvel::server::storage {

// The size at which the current log is rotated before the next entry.
inline constexpr std::uint64_t diagnostics_rotation_bytes = 5 * 1024 * 1024;

class DiagnosticsLog {
 public:
  // Reads `diagnostic_logs` under whatever lock guards it, and releases that lock.
  using EnabledFlag = std::function<bool()>;

  // `clock` must outlive the log.
  DiagnosticsLog(std::filesystem::path data_directory, const base::Clock& clock,
                 EnabledFlag enabled);

  const std::filesystem::path& folder() const { return folder_; }
  const base::Clock& clock() const { return *clock_; }
  bool enabled() const { return enabled_(); }

 private:
  std::filesystem::path folder_;  // data directory / "diagnostics"
  const base::Clock* clock_;
  EnabledFlag enabled_;
};

// Appends {"timestamp":…,"event":…,"model":…,"engine":…,"code":…} and a line feed (absent
// texts as null), rotating first when the current file has reached the rotation size.
void write_diagnostic_log(const DiagnosticsLog& log, std::string_view event,
                          std::optional<std::string_view> model = std::nullopt,
                          std::optional<std::string_view> engine = std::nullopt,
                          std::optional<std::string_view> code = std::nullopt);

}  // namespace korvel::server::storage
