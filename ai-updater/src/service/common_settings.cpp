/*
 * Copies a fixed list of settings files into a snapshot folder and puts them back from it. Both
 * directions walk kCommonSettingsFiles in order, and the position links an index entry, its copy
 * on disk and the file's name. locate turns each name into an open folder plus a bare file name,
 * so files are reached through folder handles and not through full paths. The snapshot writes its
 * index after the copies; the restore checks that index before it opens the data directory, then
 * finishes one file before it starts the next.
 */
#include "service/common_settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/platform/private_dir.hpp"
#include "korvel/updater/private_directory.hpp"
#include "korvel/updater/safe_files.hpp"
#include "korvel/updater/settings_snapshot.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTlsPrefix = "tls/";

// Only ENOENT counts as absent. Any other error, such as a denied open, must stay a failure, or an
// existing file would be recorded as missing and deleted by a later restore.
bool is_missing(const platform::IoError& error) {
  return error.kind == platform::IoErrorKind::os && error.number == ENOENT;
}

// Where a settings file lives: the data directory itself, or its `tls` folder opened for this
// one file (none when that folder does not exist).
struct Place {
  // Owns the open folder, so a reference to it from folder() is valid only while this Place lives.
  std::optional<platform::SafeDirectory> tls;
  // A view into the caller's name, which must outlive the Place.
  std::string_view name;
  const platform::SafeDirectory& folder(const platform::SafeDirectory& data) const {
    return tls ? *tls : data;
  }
};

// The folder of `name`: for a "tls/" name the `tls` subfolder, none when it does not exist;
// UPDATE_BACKUP_UNSAFE when it exists but cannot be opened safely.
base::Result<std::optional<Place>> locate(const platform::SafeDirectory& data,
                                          std::string_view name) {
  if (!name.starts_with(kTlsPrefix)) return Place{std::nullopt, name};
  auto tls = open_subdirectory_in_directory(data, "tls");
  if (!tls) {
    if (is_missing(tls.error())) return std::nullopt;
    return base::fail("UPDATE_BACKUP_UNSAFE");
  }
  // For example, "tls/cert.pem" gives the opened tls folder and the name "cert.pem".
  return Place{std::move(*tls), name.substr(kTlsPrefix.size())};
}

}  // namespace

base::Result<void> snapshot_common_settings(const fs::path& data_directory,
                                            const fs::path& snapshot) {
  KORVEL_TRY(ensure_private_directory(snapshot));
  const auto unsafe = [] { return base::fail("UPDATE_BACKUP_UNSAFE"); };
  const auto data = platform::open_directory_safely(data_directory);
  if (!data) return unsafe();
  std::vector<Entry> entries;
  for (std::size_t position = 0; position < kCommonSettingsFiles.size(); ++position) {
    const std::string_view name = kCommonSettingsFiles[position];
    Entry entry{std::string(name), false, 0, 0, 0600, ""};
    const std::optional<Place> place = KORVEL_TRY(locate(*data, name));
    std::optional<base::UniqueFd> file;
    if (place) {
      auto opened = open_file_in_directory(place->folder(*data), place->name);
      if (opened) {
        file = std::move(*opened);
      } else if (!is_missing(opened.error())) {
        return unsafe();
      }
    }
    if (file) {
      struct stat info {};
      if (::fstat(file->get(), &info) != 0) return unsafe();
      // The size from the status turns an oversized file away before its content is read into
      // memory.
      if (static_cast<std::uint64_t>(info.st_size) > kSettingsFileLimit)
        return base::fail("UPDATE_BACKUP_TOO_LARGE");
      // The extra byte tells a full file from one that is too long: 4,194,304 bytes read pass,
      // 4,194,305 fail.
      auto content = platform::read_up_to(file->get(), kSettingsFileLimit + 1);
      file->reset();
      if (!content) return unsafe();
      // It grew after its status was read.
      if (content->size() > kSettingsFileLimit) return base::fail("UPDATE_BACKUP_TOO_LARGE");
      if (!platform::write_file_atomic(snapshot / std::to_string(position), *content))
        return base::fail("UPDATE_BACKUP_FAILED");
      // The mask keeps the permission bits alone, so st_mode 0100640 is stored as 0640. The hash
      // is taken from the bytes just copied, not from a second read of the source.
      entry = Entry{std::string(name),
                    true,
                    info.st_uid,
                    info.st_gid,
                    static_cast<std::uint32_t>(info.st_mode & 0777),
                    base::crypto::sha256_hex(*content)};
    }
    entries.push_back(std::move(entry));
  }
  if (!platform::write_file_atomic(snapshot / "snapshot.json",
                                   base::json::write_json_compact(entries)))
    return base::fail("UPDATE_BACKUP_FAILED");
  return {};
}

base::Result<void> restore_common_settings(const fs::path& data_directory,
                                           const fs::path& snapshot) {
  const auto unsafe = [] { return base::fail("UPDATE_BACKUP_UNSAFE"); };
  const auto invalid = [] { return base::fail("UPDATE_BACKUP_INVALID"); };
  const auto failed = [] { return base::fail("UPDATE_RESTORE_FAILED"); };
  const auto folder = platform::open_directory_safely(snapshot);
  if (!folder) return unsafe();
  auto index = open_file_in_directory(*folder, "snapshot.json");
  if (!index) return base::fail("UPDATE_BACKUP_MISSING");
  const auto entries = parse_snapshot_file(std::move(*index));
  if (!entries || entries->size() != kCommonSettingsFiles.size()) return invalid();
  // The names must match in order too, because the position picks the copy: with two entries
  // swapped, one file would receive the other's content.
  for (std::size_t position = 0; position < kCommonSettingsFiles.size(); ++position) {
    if ((*entries)[position].name != kCommonSettingsFiles[position]) return invalid();
  }
  const auto data = platform::open_directory_safely(data_directory);
  if (!data) return unsafe();
  for (std::size_t position = 0; position < kCommonSettingsFiles.size(); ++position) {
    const Entry& entry = (*entries)[position];
    const std::optional<Place> place = KORVEL_TRY(locate(*data, entry.name));
    if (!place) {
      // Without a `tls` folder there is nothing to remove; a file to put back needs it, and it
      // is never made here.
      if (!entry.existed) continue;
      return unsafe();
    }
    const platform::SafeDirectory& target = place->folder(*data);
    if (!entry.existed) {
      if (!remove_file_in_directory(target, place->name)) return failed();
      continue;
    }
    auto copy = open_file_in_directory(*folder, std::to_string(position));
    if (!copy) return invalid();
    const auto content = platform::read_up_to(copy->get(), kSettingsFileLimit + 1);
    copy->reset();
    if (!content || content->size() > kSettingsFileLimit) return invalid();
    // The buffer hashed here is the one written below, so the copy cannot change between check and
    // use.
    if (base::crypto::sha256_hex(*content) != entry.sha256) return invalid();
    if (!write_file_atomically_in_directory(target, place->name, *content, entry.uid, entry.gid,
                                            entry.mode))
      return failed();
    // Opens the target again by name and compares what it now holds with the buffer, so success
    // rests on what can be read back, not on the write call alone.
    auto written = open_file_in_directory(target, place->name);
    if (!written) return failed();
    const auto back = platform::read_up_to(written->get(), kSettingsFileLimit + 1);
    if (!back || *back != *content) return failed();
  }
  return {};
}

}  // namespace korvel::updater
