#include "korvel/server/storage/record_files.hpp"

#include <fcntl.h>

#include <cerrno>

#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/files.hpp"

namespace korvel::server::storage {
namespace {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoResult;

std::unexpected<IoError> invalid_name() {
  return std::unexpected(
      IoError::fixed(platform::IoErrorKind::other, platform::kInvalidStoragePath));
}

// folder/name, for a name that stays inside the folder. Joining an absolute name would
// replace the folder altogether, and ".." would climb out of it.
IoResult<fs::path> record_path(const fs::path& folder, std::string_view name) {
  const fs::path relative(name);
  if (name.empty() || relative.has_root_path()) return invalid_name();
  for (const fs::path& part : relative) {
    if (part.empty() || part == "." || part == "..") return invalid_name();
  }
  return folder / relative;
}

}  // namespace

base::Error storage_error(const platform::IoError& error) {
  if (error.storage_full()) return {"STORAGE_SPACE_EXHAUSTED", 507};
  return {"STORAGE_UNAVAILABLE", 500};
}

base::Error storage_corrupt_error() {
  return {"STORAGE_CORRUPT", 503};
}

base::Result<std::optional<std::string>> read_record_bytes(const std::filesystem::path& folder,
                                                           std::string_view name) {
  const fs::path path = KORVEL_TRY_MAP(record_path(folder, name), storage_error);
  const base::UniqueFd file(
      platform::retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  // Only absence means "no record"; a file that exists but cannot be read is an error, so
  // the caller never puts defaults over it.
  if (!file && errno == ENOENT) return std::optional<std::string>();
  if (!file) return std::unexpected(storage_error(IoError::last()));
  std::string content = KORVEL_TRY_MAP(platform::read_all(file.get()), storage_error);
  return std::optional<std::string>(std::move(content));
}

base::Result<void> write_record_bytes(const std::filesystem::path& folder, std::string_view name,
                                      const base::Result<std::string>& text) {
  const fs::path path = KORVEL_TRY_MAP(record_path(folder, name), storage_error);
  // The writer's own failure (a text that is not UTF-8) says nothing about the disk.
  if (!text) return base::fail("STORAGE_UNAVAILABLE", 500);
  KORVEL_TRY_MAP(platform::write_file_atomic(path, *text), storage_error);
  return {};
}

base::Result<void> write_record_pieces(const std::filesystem::path& folder, std::string_view name,
                                       std::span<const std::string_view> pieces) {
  const fs::path path = KORVEL_TRY_MAP(record_path(folder, name), storage_error);
  KORVEL_TRY_MAP(platform::write_file_atomic(path, pieces), storage_error);
  return {};
}

void remove_record_temporaries(const std::filesystem::path& data_directory) {
  // The data directory itself and the folders of the record names written under it.
  static constexpr const char* record_folders[] = {"", "tls", "updates", "firewall-plans",
                                                   "capabilities"};
  for (const char* folder : record_folders) {
    (void)platform::remove_atomic_write_temporaries(data_directory / folder);
  }
}

}  // namespace korvel::server::storage
