/*
 * Appends JSON entries, tagged with the process id, to a log file that is opened once and kept
 * open.
 */
#include "request_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::standin {

RequestLog::RequestLog(const std::optional<std::string>& path) {
  if (path) fd_.reset(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

void RequestLog::write(const base::json::JsonValue& entry) const {
  if (!fd_) return;
  base::json::JsonValue line = base::json::JsonValue::object();
  line["pid"] = static_cast<std::int64_t>(::getpid());
  for (const auto& [key, value] : entry.items())
    line[key] = value;
  const std::string text = base::json::write_json_compact(line) + "\n";
  // One write: appends of several processes do not interleave within a line.
  ssize_t written = 0;
  // Only an interrupted call is repeated. Sending the remainder after a partial write would take a
  // second append, which another process's line could precede.
  do {
    written = ::write(fd_.get(), text.data(), text.size());
  } while (written < 0 && errno == EINTR);
}

}  // namespace korvel::standin
