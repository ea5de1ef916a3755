/*
 * Copies the program files of one folder into a backup, puts them back, and checks installed
 * programs against their bundle. Backup and restore walk kProgramFiles by position and meet in the
 * index "chat.json", where an entry is either hash, owner and mode, or null. The bundle check
 * takes its hashes from bundle.json instead, but reads the installed files through the same
 * hash_component_file that the restore uses to read back what it wrote.
 */
#include "service/program_files_backup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/platform/private_dir.hpp"
#include "korvel/updater/program_files.hpp"
#include "korvel/updater/safe_files.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;

// The names a bundle has to list. Their order decides which program's failure is reported first;
// it has nothing to do with the positions in kProgramFiles.
constexpr std::array<std::string_view, 3> kPrograms{"korvel-ai-server", "korvel-ai-chat",
                                                    "korvel-ai-updater"};

// Position 2, "korvel-ai-server", is kept as "chat-2". The name carries no program, so reordering
// kProgramFiles would restore existing backups under the wrong names.
std::string copy_name(std::size_t position) {
  return "chat-" + std::to_string(position);
}

// Only ENOENT counts as absent. Another open error must not, because the file would be recorded as
// null and a later restore would delete it.
bool is_missing(const platform::IoError& error) {
  return error.kind == platform::IoErrorKind::os && error.number == ENOENT;
}

// At most the limit and one byte more, so a larger file is told apart without reading it
// whole; none on a read error.
std::optional<std::string> read_limited(const base::UniqueFd& file, std::size_t limit,
                                        bool& too_large) {
  auto bytes = platform::read_up_to(file.get(), limit + 1);
  if (!bytes) return std::nullopt;
  too_large = bytes->size() > limit;
  return std::move(*bytes);
}

}  // namespace

std::size_t program_file_limit() {
  return KORVEL_PROGRAM_FILE_LIMIT;
}

std::array<std::string_view, 4> program_backup_list(const fs::path&) {
  return kProgramFiles;
}

base::Result<std::string> hash_component_file(const fs::path& path) {
  auto file = platform::open_regular_file_safely(path);
  if (!file) return base::fail("UPDATE_BUNDLE_INCOMPLETE");
  auto digest = hash_fd_sha256(file->get());
  if (!digest) return base::fail("UPDATE_BUNDLE_INVALID");
  return std::move(*digest);
}

base::Result<void> verify_installed_bundle(const fs::path& installation,
                                           std::string_view expected_version) {
  auto file = platform::open_regular_file_safely(installation / "bundle.json");
  if (!file) return base::fail("UPDATE_BUNDLE_MISSING");
  auto bundle = parse_bundle_file(std::move(*file));
  if (!bundle) return base::fail("UPDATE_BUNDLE_INVALID");
  if (bundle->schema_version != 1 || bundle->version != expected_version ||
      bundle->history_schema != 1 || bundle->components.size() != 3)
    return base::fail("UPDATE_BUNDLE_INCOMPATIBLE");
  // Three components and exactly one match for each of three different names leave no room for an
  // unknown entry. With server, chat and chat listed, the server passes and chat then ends the
  // check with two matches.
  for (const std::string_view program : kPrograms) {
    const Component* found = nullptr;
    std::size_t matches = 0;
    for (const Component& component : bundle->components) {
      if (component.name == program) {
        found = &component;
        ++matches;
      }
    }
    if (matches != 1) return base::fail("UPDATE_BUNDLE_INCOMPLETE");
    // Holding the filename to the program's own name keeps the path hashed below inside the
    // installation folder.
    if (found->version != expected_version || found->filename != program)
      return base::fail("UPDATE_BUNDLE_INVALID");
    const std::string digest = KORVEL_TRY(hash_component_file(installation / found->filename));
    if (digest != found->sha256) return base::fail("UPDATE_BUNDLE_INVALID");
  }
  return {};
}

base::Result<void> backup_program_files(const fs::path& installation, const fs::path& backup,
                                        std::size_t limit) {
  const auto unsafe = [] { return base::fail("UPDATE_BACKUP_UNSAFE"); };
  const auto folder = platform::open_directory_safely(installation);
  if (!folder) return unsafe();
  ProgramBackup index;
  for (std::size_t position = 0; position < kProgramFiles.size(); ++position) {
    auto file = open_file_in_directory(*folder, kProgramFiles[position]);
    if (!file) {
      if (!is_missing(file.error())) return unsafe();
      // The null entry keeps later positions aligned: with bundle.json absent, entry 1 is null and
      // the server is still entry 2.
      index.emplace_back(std::nullopt);
      continue;
    }
    // Owner and mode come from the descriptor that the content is read from, so they describe the
    // same file even if its name is replaced meanwhile.
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return unsafe();
    bool too_large = false;
    const auto content = read_limited(*file, limit, too_large);
    file->reset();
    if (!content) return base::fail("UPDATE_BACKUP_FAILED");
    if (too_large) return base::fail("UPDATE_BACKUP_TOO_LARGE");
    if (!platform::write_file_atomic(backup / copy_name(position), *content))
      return base::fail("UPDATE_BACKUP_FAILED");
    // The hash is taken from the bytes in memory, not from the written copy, so a copy damaged on
    // disk fails its check at restore. The mask drops the setuid, setgid and sticky bits: 04755 is
    // recorded as 0755.
    index.emplace_back(BackupFile{base::crypto::sha256_hex(*content), info.st_uid, info.st_gid,
                                  static_cast<std::uint32_t>(info.st_mode & 0777)});
  }
  // Written last: in a fresh folder, a failure before this leaves copies without an index, which
  // the restore refuses.
  if (!platform::write_file_atomic(backup / "chat.json", base::json::write_json_compact(index)))
    return base::fail("UPDATE_BACKUP_FAILED");
  return {};
}

base::Result<void> restore_program_files(const fs::path& installation, const fs::path& backup,
                                         std::size_t limit) {
  const auto invalid = [] { return base::fail("UPDATE_BACKUP_INVALID"); };
  auto index_file = platform::open_regular_file_safely(backup / "chat.json");
  if (!index_file) return invalid();
  auto index = parse_program_backup_file(std::move(*index_file));
  // The exact size matters because the loop below indexes the entries by position with no further
  // check.
  if (!index || index->size() != kProgramFiles.size()) return invalid();
  const auto folder = platform::open_directory_safely(installation);
  if (!folder) return base::fail("UPDATE_BACKUP_UNSAFE");
  for (std::size_t position = 0; position < kProgramFiles.size(); ++position) {
    const std::string_view name = kProgramFiles[position];
    const std::optional<BackupFile>& element = (*index)[position];
    // Null means the file did not exist at backup time, so one that was installed since is
    // removed.
    if (!element) {
      if (!remove_file_in_directory(*folder, name)) return base::fail("UPDATE_RESTORE_FAILED");
      continue;
    }
    auto copy = platform::open_regular_file_safely(backup / copy_name(position));
    if (!copy) return invalid();
    bool too_large = false;
    const auto content = read_limited(*copy, limit, too_large);
    copy->reset();
    if (!content || too_large) return invalid();
    if (base::crypto::sha256_hex(*content) != element->sha256) return invalid();
    // The backup masks modes to 0777, so a larger value did not come from it; refusing it keeps
    // setuid bits off a restored program.
    if (element->mode > 0777) return invalid();
    if (!write_file_atomically_in_directory(*folder, name, *content, element->uid, element->gid,
                                            element->mode))
      return base::fail("UPDATE_RESTORE_FAILED");
    // Reads the installed file back from disk, so success rests on what is there now and not on
    // the write's own report.
    const std::string digest = KORVEL_TRY(hash_component_file(installation / name));
    if (digest != element->sha256) return base::fail("UPDATE_RESTORE_FAILED");
  }
  return {};
}

}  // namespace korvel::updater
