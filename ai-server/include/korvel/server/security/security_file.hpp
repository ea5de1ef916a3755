// `security.json` in the data directory: the `Security` record as a record file. The
// functions block on the disk and take no lock; `change_security` holds the main lock
// around a write. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/server/security/records.hpp"

namespace korvel::server::security {

inline constexpr std::string_view security_file = "security.json";
// The most of the file that readers outside the server (the firewall command) take in.
inline constexpr std::size_t security_file_limit = 8388608;

base::Result<void> write_security(const std::filesystem::path& data_directory,
                                  const Security& security);

// The stored record, or a fresh one (revision 1, a new secret) when there is no file; written
// back in either case. A file that is present but unreadable or corrupt is an error and is
// left as it is.
base::Result<Security> load_security_or_default(const std::filesystem::path& data_directory);

}  // namespace korvel::server::security
