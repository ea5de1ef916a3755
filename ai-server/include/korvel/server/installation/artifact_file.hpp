// One downloaded file of an offer distributed file by file: whether it is the artifact the
// offer lists (exact size, SHA-256), and its placement in a staging folder (a hard link to
// the cached file, a copy where linking fails) at its declared mode. Blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/base/error.hpp"

namespace korvel::server::installation {

// True when the file has exactly `bytes` bytes and its lower-case hex SHA-256 is `sha256`;
// read in 1 MiB pieces without following a link. A read failure is the storage error.
base::Result<bool> hash_artifact_file(const std::filesystem::path& file, std::string_view sha256,
                                      std::uint64_t bytes);

// Links (or copies) `cached` to `target`, making the target's missing parent folders, and
// gives it `mode` when one is declared, so that what is installed keeps its declared mode
// whatever the service's umask.
base::Result<void> place_artifact(const std::filesystem::path& cached,
                                  const std::filesystem::path& target,
                                  std::optional<std::uint32_t> mode);

}  // namespace korvel::server::installation
