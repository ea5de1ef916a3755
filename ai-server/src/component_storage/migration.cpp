/*
 * Moves installed components to a new storage root, or switches the root and leaves them in place.
 * Planning collects one entry per component to move, with its declared files, and measures the
 * space needed. A move settles any earlier one first, writes a journal, copies and verifies
 * everything in a staging folder, renames the components into place and then commits the new
 * layout to file and memory. When a step after the journal fails, recovery runs before the error
 * is returned.
 */
#include "korvel/server/component_storage/migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <set>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/platform/crash_point.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/component_storage/component_manifest.hpp"
#include "korvel/server/component_storage/display_path.hpp"
#include "korvel/server/component_storage/folder_listing.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/migration_recovery.hpp"
#include "korvel/server/component_storage/records_file.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/storage/resolve_inside.hpp"

namespace korvel::server::component_storage {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;

// Bytes asked for per read, and so the most that is copied between two stop checks.
constexpr std::size_t copy_chunk = 1048576;

constexpr const char* data_folders[] = {"models",  "engines",    "downloads",   "tls",
                                        "updates", "operations", "diagnostics", "firewall-plans"};
// Checked under the layout's root and under each component location, while data_folders is checked
// under the data directory only.
constexpr const char* root_folders[] = {"models", "engines", "downloads"};
// Kernel and runtime trees: never a place for components, and browsing them can hang.
constexpr const char* system_trees[] = {"proc", "sys", "dev", "run"};

// A failed lookup counts as absent, and since links are followed, so does a link that leads
// nowhere.
bool present(const fs::path& path) {
  return platform::file_metadata(path, /*follow=*/true).has_value();
}

base::Error io(const platform::IoError& error) {
  return component_storage_io_error(error);
}

base::Result<std::uint64_t> available_space(const fs::path& root) {
  struct statvfs facts {};
  if (::statvfs(root.c_str(), &facts) != 0) return std::unexpected(io(platform::IoError::last()));
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize, so blocks reserved
  // for root are left out: 1000 blocks of 4096 give 4096000 bytes.
  return static_cast<std::uint64_t>(facts.f_frsize) * static_cast<std::uint64_t>(facts.f_bavail);
}

base::Result<std::uint64_t> total_bytes(std::span<const Entry> entries) {
  std::uint64_t total = 0;
  for (const Entry& entry : entries)
    for (const File& file : entry.files) {
      // Tested before adding, because the unsigned sum would wrap round to a small number and then
      // pass the space check.
      if (total > std::numeric_limits<std::uint64_t>::max() - file.bytes)
        return base::fail("COMPONENT_STORAGE_SPACE_REQUIRED", 400);
      total += file.bytes;
    }
  return total;
}

// Foreign content of the new root's "models" and "engines": only the current folders of
// installed components may be there.
base::Result<void> check_foreign_content(const Layout& layout, const fs::path& new_root,
                                         std::span<const catalog::Offer> installed) {
  for (const char* folder : {"models", "engines"}) {
    const std::vector<FolderEntry> entries =
        KORVEL_TRY_MAP(list_folder(new_root / folder), storage::storage_error);
    for (const FolderEntry& entry : entries) {
      const fs::path here = new_root / folder / entry.name;
      const std::string key = std::string(folder) + "/" + display_path(entry.name);
      // Key and place must both match: a folder named like an installed component that currently
      // lives elsewhere is still a conflict.
      const bool current = std::ranges::any_of(installed, [&](const catalog::Offer& offer) {
        return component_key(offer) == key &&
               tidy_path(component_folder_path(layout, offer)) == tidy_path(here);
      });
      if (!current) return base::fail("COMPONENT_STORAGE_CONFLICT", 409);
    }
  }
  return {};
}

// Finds the partial downloads belonging to an offer by name alone, without reading their content.
// They are recorded in the migration entry beside the component's files.
std::vector<std::pair<std::string, File>> cached_downloads(const fs::path& data_downloads,
                                                           const fs::path& source,
                                                           const catalog::Offer& offer) {
  // The source has the form location/models/id, so two steps up lead to its location:
  // /disk2/models/a gives /disk2/downloads. The set drops the second folder when both paths are
  // the same.
  std::set<fs::path> folders{data_downloads, source.parent_path().parent_path() / "downloads"};
  std::vector<File> candidates{
      {offer.id + "-" + offer.sha256 + ".part", offer.download_bytes, offer.sha256}};
  for (const catalog::Artifact& artifact : offer.artifacts)
    candidates.push_back(
        {offer.id + "-" + artifact.sha256 + ".part", artifact.bytes, artifact.sha256});
  std::vector<std::pair<std::string, File>> caches;
  for (const fs::path& folder : folders) {
    // Names are tracked per folder: two candidates with the same digest give one cache, but the
    // same file name in both folders gives two.
    std::set<std::string> seen;
    for (const File& candidate : candidates) {
      if (!seen.insert(candidate.path).second) continue;
      if (present(folder / candidate.path)) caches.emplace_back(folder.native(), candidate);
    }
  }
  return caches;
}

// The declared files: every artifact, then the manifest as measured, which must still name
// the installed record.
base::Result<std::map<std::string, File>> expected_files(const fs::path& source,
                                                         const catalog::Offer& offer) {
  std::map<std::string, File> files;
  for (const catalog::Artifact& artifact : offer.artifacts)
    files.try_emplace(artifact.path, File{artifact.path, artifact.bytes, artifact.sha256});
  const fs::path manifest = KORVEL_TRY(storage::resolve_inside(source, component_manifest_file));
  const FileDigest digest = KORVEL_TRY(file_digest(manifest));
  const std::string text = KORVEL_TRY_MAP(platform::read_file(manifest), storage::storage_error);
  auto stored = catalog::parse_offer_json(text);
  if (!stored) return base::fail("INSTALLED_MANIFEST_CORRUPT", 400);
  if (stored->id != offer.id || stored->sha256 != offer.sha256)
    return base::fail("COMPONENT_STORAGE_CHANGED", 409);
  const std::string name(component_manifest_file);
  // Replaces an artifact declared under the manifest's own name, so the measured size and digest
  // are the ones that count.
  files.insert_or_assign(name, File{name, digest.bytes, digest.sha256});
  return files;
}

// Every file under the component folder is declared, of its declared size and mode; links
// and undeclared files refuse the move.
base::Result<void> walk_component(const fs::path& source, const catalog::Offer& offer,
                                  const std::map<std::string, File>& expected) {
  std::set<std::string> found;
  // Folders still to be listed; using a list in place of recursion keeps deep trees off the call
  // stack.
  std::vector<fs::path> work{source};
  while (!work.empty()) {
    const fs::path folder = work.back();
    work.pop_back();
    const std::vector<FolderEntry> entries = KORVEL_TRY_MAP(list_folder(folder), io);
    for (const FolderEntry& entry : entries) {
      const fs::path path = folder / entry.name;
      if (entry.type == FolderEntry::Type::folder) {
        work.push_back(path);
        continue;
      }
      if (entry.type == FolderEntry::Type::link) return invalid_component_location();
      const fs::path relative = path.lexically_relative(source);
      if (relative.empty() || *relative.begin() == "..")
        return base::fail("STORAGE_UNAVAILABLE", 500);
      const std::string name = relative.generic_string();
      const auto declared = expected.find(name);
      if (declared == expected.end()) return base::fail("COMPONENT_UNMANAGED_FILES", 409);
      struct stat facts {};
      if (::lstat(path.c_str(), &facts) != 0) return std::unexpected(io(platform::IoError::last()));
      // Only type and size are compared here; copy_file hashes the content against the same
      // declaration while copying.
      if (!S_ISREG(facts.st_mode) ||
          static_cast<std::uint64_t>(facts.st_size) != declared->second.bytes)
        return base::fail("INTEGRITY_FAILED", 400);
      // The manifest is normally no artifact and an artifact may declare no mode; both pass
      // unchecked. The mask 07777 includes the setuid, setgid and sticky bits, so a file declared
      // 0755 but found as 04755 is refused.
      const auto artifact = std::ranges::find(offer.artifacts, name, &catalog::Artifact::path);
      if (artifact != offer.artifacts.end() && artifact->mode &&
          (facts.st_mode & 07777) != *artifact->mode)
        return base::fail("INVALID_ARTIFACT_MODE", 400);
      found.insert(name);
    }
  }
  // Each found name is a key of expected and counted once, so a smaller count means that a
  // declared file is not there.
  if (found.size() < expected.size()) return base::fail("INTEGRITY_FAILED", 400);
  return {};
}

// The move's own file work, with its stop checks and progress.
class Mover {
 public:
  Mover(const MigrationControl& control) : control_(control) {}

  base::Result<void> stop_check() const {
    if (control_.stopping && control_.stopping()) return base::fail("SERVER_STOPPING", 503);
    return {};
  }
  // An error from the progress callback is handed back, so it ends the move just as a stop request
  // does.
  base::Result<void> report(std::string_view phase) const {
    if (control_.progress) return control_.progress(phase, copied_);
    return {};
  }

  base::Result<void> copy_file(const fs::path& source_folder, const fs::path& stage,
                               const File& file) {
    const fs::path from = KORVEL_TRY(storage::resolve_inside(source_folder, file.path));
    const fs::path to = stage / file.path;
    std::error_code made;
    fs::create_directories(to.parent_path(), made);
    if (made) return std::unexpected(io(platform::IoError::from_errno(made.value())));
    base::UniqueFd in(platform::retry_interrupted(
        [&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
    if (!in) return std::unexpected(io(platform::IoError::last()));
    // O_EXCL makes the open fail when the name already exists in the stage, so nothing there is
    // overwritten.
    base::UniqueFd out(platform::retry_interrupted([&] {
      return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    }));
    if (!out) return std::unexpected(io(platform::IoError::last()));
    // Allocated at the first copy and kept for the files after it.
    if (buffer_.empty()) buffer_.assign(copy_chunk, '\0');
    base::crypto::Sha256Hasher hasher;
    std::uint64_t count = 0;
    for (;;) {
      const ssize_t got = platform::retry_interrupted(
          [&] { return ::read(in.get(), buffer_.data(), buffer_.size()); });
      if (got < 0) return std::unexpected(io(platform::IoError::last()));
      if (got == 0) break;
      KORVEL_TRY(stop_check());
      // Reported before this chunk is written, so the figure covers finished chunks only.
      KORVEL_TRY(report("copying"));
      const std::string_view chunk(buffer_.data(), static_cast<std::size_t>(got));
      KORVEL_TRY_MAP(platform::write_all(out.get(), chunk), io);
      hasher.update(chunk);
      count += chunk.size();
      copied_ += chunk.size();
    }
    // Count and digest cover the bytes as read from the source, so a source that changed since it
    // was declared fails here.
    if (count != file.bytes || hasher.finish_hex() != file.sha256)
      return base::fail("INTEGRITY_FAILED", 400);
    const auto sync = [&]() -> base::Result<void> {
      if (platform::retry_interrupted([&] { return ::fsync(out.get()); }) != 0)
        return std::unexpected(storage::storage_error(platform::IoError::last()));
      return {};
    };
    KORVEL_TRY(sync());
    struct stat facts {};
    // The mode is set last, through the open descriptors, and the mask drops the special bits:
    // 04755 becomes 0755.
    if (::fstat(in.get(), &facts) != 0 || ::fchmod(out.get(), facts.st_mode & 0777) != 0)
      return std::unexpected(storage::storage_error(platform::IoError::last()));
    // The mode changed after the first flush, so the file is flushed again.
    KORVEL_TRY(sync());
    return {};
  }

 private:
  // Held by reference, so the control must outlive the Mover.
  const MigrationControl& control_;
  std::string buffer_;
  // Runs on across files, so progress shows the bytes of the whole move, not of the current file.
  std::uint64_t copied_ = 0;
};

base::Result<void> make_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0777) != 0) return std::unexpected(io(platform::IoError::last()));
  return {};
}

// The rules of check_location_outside_storage_folders, and with `whole_data_directory` also
// nothing below the data directory.
base::Result<void> check_outside(const StorageRecord& record, const fs::path& candidate,
                                 bool whole_data_directory) {
  // Whole components are compared, so /run/x is refused while /running is not.
  for (const char* tree : system_trees)
    if (path_within(candidate, fs::path("/") / tree)) return invalid_component_location();
  const fs::path data =
      KORVEL_TRY_MAP(platform::canonical_path(record.data_directory()), storage::storage_error);
  // The data directory itself stays allowed as a root; only places below it are refused by this
  // stricter form.
  if (whole_data_directory && path_within(candidate, data) &&
      tidy_path(candidate) != tidy_path(data))
    return invalid_component_location();
  for (const char* name : data_folders)
    if (path_within(candidate, data / name)) return invalid_component_location();
  const Layout layout = KORVEL_TRY(record.layout());
  // A candidate may equal a location or lie beside its storage folders, but not inside them: with
  // location /disk2, /disk2/new passes and /disk2/models/new does not.
  const auto inside_root = [&](const fs::path& root) {
    return std::ranges::any_of(
        root_folders, [&](const char* name) { return path_within(candidate, root / name); });
  };
  if (inside_root(layout.root)) return invalid_component_location();
  for (const auto& [key, location] : layout.locations)
    if (inside_root(location)) return invalid_component_location();
  return {};
}

// Carries out a written journal; true when the layout was switched but its folder flush
// failed.
base::Result<bool> run_component_migration(StorageRecord& record, const fs::path& staging,
                                           const Journal& journal, const fs::path& new_root,
                                           const MigrationControl& control) {
  Mover mover(control);
  // mkdir fails on an existing name, so a staging folder already there is not reused. The chmod
  // after it sets the mode to 0700 whatever the umask.
  KORVEL_TRY(make_folder(staging));
  if (::chmod(staging.c_str(), 0700) != 0) return std::unexpected(io(platform::IoError::last()));
  KORVEL_TRY(write_migration_owner(staging, journal.id));
  // Each component is copied and verified before the first one is published, so a bad copy or a
  // stop request during this long phase leaves the final places untouched.
  for (const Entry& entry : journal.entries) {
    const fs::path stage = staging / entry.key;
    std::error_code made;
    fs::create_directories(stage, made);
    if (made) return std::unexpected(io(platform::IoError::from_errno(made.value())));
    KORVEL_TRY(write_migration_owner(stage, journal.id));
    for (const File& file : entry.files) {
      KORVEL_TRY(mover.stop_check());
      KORVEL_TRY(mover.report("copying"));
      KORVEL_TRY(mover.copy_file(entry.source, stage, file));
      platform::crash_point("copied");
    }
    KORVEL_TRY(mover.stop_check());
    KORVEL_TRY(mover.report("verifying"));
    KORVEL_TRY(verify_component_files(stage, entry.files));
    // Flushed before the rename below, so a published name does not stand for data that a power
    // loss could still take away.
    KORVEL_TRY(sync_directory_tree(stage));
  }
  for (const Entry& entry : journal.entries) {
    KORVEL_TRY(mover.stop_check());
    KORVEL_TRY(mover.report("publishing"));
    const fs::path dest = new_root / entry.key;
    KORVEL_TRY(resolve_component_location(dest));
    // Free when the entries were collected, but copying takes time, so the destination is looked
    // at again right before the rename.
    if (present(dest)) return base::fail("COMPONENT_STORAGE_CONFLICT", 409);
    KORVEL_TRY_MAP(platform::rename_no_replace(staging / entry.key, dest), io);
    platform::crash_point("published");
    // The rename is an entry in the parent folder, so that folder has to be flushed for it to
    // last.
    KORVEL_TRY_MAP(platform::sync_directory(dest.parent_path()), storage::storage_error);
  }
  // The last look at a stop request; the commit that follows does not ask again.
  KORVEL_TRY(mover.stop_check());
  KORVEL_TRY(mover.report("switching"));
  return commit_storage_layout(record, journal.next);
}

}  // namespace

base::Result<bool> commit_storage_layout(StorageRecord& record, const Layout& next) {
  // Held across the file write and the memory change, so no other holder of this lock sees one
  // without the other.
  auto held = record.write_lock();
  if (held.poisoned) return base::fail("STORAGE_UNAVAILABLE", 500);
  const std::string text = KORVEL_TRY(layout_to_pretty_json(next));
  platform::ScopedAtomicWriteObserver observer([](platform::AtomicWriteStep step, int) {
    if (step == platform::AtomicWriteStep::rename) platform::crash_point("layout_renamed");
  });
  auto written =
      platform::write_file_atomic_reporting(record.data_directory() / storage_layout_file, text);
  // The old file is still in place, so the layout in memory stays as it was too.
  if (!written && !written.error().replaced)
    return std::unexpected(storage::storage_error(written.error().error));
  // Replaced: every reader of the file now sees the new layout, so memory must too.
  record.layout_under(held.guard) = next;
  // An error at this point came after the replacement: true tells the caller that the new layout
  // is in force but may not be on disk for good.
  return !written.has_value();
}

base::Result<void> check_location_outside_storage_folders(const StorageRecord& record,
                                                          const fs::path& candidate) {
  return check_outside(record, candidate, false);
}

base::Result<void> check_location_outside_data_folders(const StorageRecord& record,
                                                       const fs::path& candidate) {
  return check_outside(record, candidate, true);
}

base::Result<fs::path> resolve_storage_root(const StorageRecord& record, std::string_view root,
                                            CreatedFolders* created) {
  const fs::path planned = KORVEL_TRY(canonical_planned_location(fs::path(root)));
  // Checked before any folder is made, so a refused target leaves nothing behind.
  KORVEL_TRY(check_location_outside_data_folders(record, planned));
  CreatedFolders made;
  auto prepared = prepare_component_root(planned, &made);
  // The root was reached without following links, but a folder on the way may have been
  // renamed meanwhile: the rule holds for where the root really is.
  if (prepared)
    if (auto allowed = check_location_outside_data_folders(record, *prepared); !allowed)
      prepared = std::unexpected(allowed.error());
  // Takes back the folders made for a root that failed or was refused. This also empties the list,
  // so the caller is handed folders only on success and can then undo them itself.
  if (!prepared) made.remove();
  if (created != nullptr)
    for (auto& folder : made.made)
      created->made.push_back(std::move(folder));
  return prepared;
}

base::Result<std::vector<Entry>> collect_migration_entries(
    const StorageRecord& record, const fs::path& new_root,
    std::span<const catalog::Offer> installed) {
  const Layout layout = KORVEL_TRY(record.layout());
  KORVEL_TRY(check_foreign_content(layout, new_root, installed));
  // Placed after the check for foreign content, so a new root holding unknown components is
  // refused even when nothing is installed.
  if (installed.empty()) return std::vector<Entry>();
  const fs::path data =
      KORVEL_TRY_MAP(platform::canonical_path(record.data_directory()), storage::storage_error);
  std::vector<Entry> entries;
  for (const catalog::Offer& offer : installed) {
    const fs::path source =
        KORVEL_TRY(canonical_component_location(component_folder_path(layout, offer)));
    const std::string key = component_key(offer);
    const fs::path dest = new_root / key;
    // Already at its destination, so it gets no entry and is neither copied nor counted as moving.
    if (tidy_path(dest) == tidy_path(source)) continue;
    // The second lookup does not follow links, so a link that leads nowhere also counts as
    // occupying the destination.
    if (platform::file_metadata(dest, true) || platform::file_metadata(dest, false))
      return base::fail("COMPONENT_STORAGE_CONFLICT", 409);
    // Refuses nested places, where the copy would land inside its own source or the source lies
    // inside the destination: with source /a/models/x, the root /a/models/x/new is not allowed.
    if (path_within(new_root, source) || path_within(source, dest))
      return invalid_component_location();
    auto caches = cached_downloads(data / "downloads", source, offer);
    KORVEL_TRY(resolve_component_location(source));
    const std::map<std::string, File> expected = KORVEL_TRY(expected_files(source, offer));
    KORVEL_TRY(walk_component(source, offer, expected));
    Entry entry{key, source.native(), {}, std::move(caches)};
    for (const auto& [path, file] : expected)
      entry.files.push_back(file);
    entries.push_back(std::move(entry));
  }
  return entries;
}

base::Result<JsonValue> measure_component_move(const StorageRecord& record,
                                               const fs::path& new_root,
                                               std::span<const catalog::Offer> installed) {
  const std::vector<Entry> entries =
      KORVEL_TRY(collect_migration_entries(record, new_root, installed));
  const std::uint64_t bytes = KORVEL_TRY(total_bytes(entries));
  const std::uint64_t available = KORVEL_TRY(available_space(new_root));
  JsonValue measurement = JsonValue::object();
  measurement["root"] = display_path(new_root);
  // Counts each installed component, including those that stay: with three installed and one
  // already in place this is 3 and moving_components is 2.
  measurement["components"] = installed.size();
  measurement["moving_components"] = entries.size();
  measurement["bytes"] = bytes;
  measurement["available_bytes"] = available;
  // An exact fit is enough: 100 bytes needed and 100 available can move.
  measurement["can_move"] = available >= bytes;
  return measurement;
}

base::Result<JsonValue> plan_component_storage(const StorageRecord& record,
                                               const fs::path& new_root,
                                               std::span<const catalog::Offer> installed) {
  // The token material holds the target as text; a target that is not UTF-8 has none.
  if (!base::is_valid_utf8(new_root.native())) return invalid_component_location();
  JsonValue plan = KORVEL_TRY(measure_component_move(record, new_root, installed));
  const Layout layout = KORVEL_TRY(record.layout());
  JsonValue material = JsonValue::object();
  material["layout"] = KORVEL_TRY(layout_to_value(layout));
  material["root"] = new_root.native();
  JsonValue offers = JsonValue::array();
  for (const catalog::Offer& offer : installed)
    offers.push_back(catalog::offer_to_value(offer));
  material["offers"] = std::move(offers);
  plan["revision"] = layout.revision;
  // The token changes when the layout, the target, an installed offer or the order of the offers
  // changes. Free space is not part of it, so the same plan keeps its token while the disk fills.
  plan["plan_token"] = base::crypto::sha256_hex(base::json::write_json_compact(material));
  return plan;
}

base::Result<StorageResult> start_component_migration(StorageRecord& record,
                                                      const fs::path& new_root,
                                                      std::uint64_t expected_revision,
                                                      bool move_existing,
                                                      std::span<const catalog::Offer> installed,
                                                      const MigrationControl& control) {
  // An earlier move has to be settled before the layout is read, or the new one would build on an
  // unfinished state.
  KORVEL_TRY(recover_component_migration(record));
  const Layout previous = KORVEL_TRY(record.layout());
  // Refuses a request based on a layout that has been changed since the caller saw it.
  if (previous.revision != expected_revision) return base::fail("REVISION_CONFLICT", 409);
  // Adding one to the largest value would wrap to 0, a revision that the layout loader rejects as
  // corrupt.
  if (expected_revision == std::numeric_limits<std::uint64_t>::max())
    return base::fail("STORAGE_UNAVAILABLE", 500);
  Layout next = previous;
  next.revision = expected_revision + 1;
  // A component without a location of its own is looked up under the root, so changing the root
  // alone would lose it. With old root /a, models/x therefore gets the location /a below and is
  // still found once the root is /b.
  next.root = new_root.native();
  // Every installed component stays where it is unless it is moved.
  for (const catalog::Offer& offer : installed)
    next.locations[component_key(offer)] = find_component_location(previous, offer).native();

  if (!move_existing) {
    if (control.stopping && control.stopping()) return base::fail("SERVER_STOPPING", 503);
    if (control.progress) KORVEL_TRY(control.progress("switching", 0));
    KORVEL_TRY(commit_storage_layout(record, next));
    // Nothing was copied, so there is no cleanup to report on.
    return StorageResult{.changed = true, .moved = false, .cleanup_pending = std::nullopt};
  }

  // Collected anew and not taken from a plan, because files and free space may have changed since
  // one was made.
  const std::vector<Entry> entries =
      KORVEL_TRY(collect_migration_entries(record, new_root, installed));
  const std::uint64_t total = KORVEL_TRY(total_bytes(entries));
  const std::uint64_t available = KORVEL_TRY(available_space(new_root));
  if (total > available) return base::fail("COMPONENT_STORAGE_SPACE_REQUIRED", 400);

  const std::string id = base::new_uuid_text();
  // The same id stands in the journal, in the owner marks and in the next layout, which ties all
  // three to this move.
  next.transaction = id;
  // Overwrites the locations kept above: after the switch each installed component is expected
  // under the new root, including one that was there already.
  for (const catalog::Offer& offer : installed)
    next.locations[component_key(offer)] = new_root.native();
  const Journal journal{id, previous, next, entries};
  const fs::path staging = KORVEL_TRY(validate_migration_journal(record, journal));
  // Written before the staging folder is made, so a move cut short at any later step leaves a
  // record for the next recovery to work from.
  KORVEL_TRY(write_migration_journal(record.data_directory(), journal));
  platform::crash_point("journal_written");

  auto ran = run_component_migration(record, staging, journal, new_root, control);
  // After a successful recovery the caller gets the error that stopped the move; if recovery fails
  // as well, its own code replaces that error because it must be dealt with first.
  if (!ran) {
    if (!recover_component_migration(record))
      return base::fail("COMPONENT_MIGRATION_RECOVERY_REQUIRED", 503);
    return std::unexpected(ran.error());
  }
  // The layout file names the move but may not be on disk for good yet: keep the old copies
  // until a later recovery, which flushes it first.
  const bool cleanup_pending = *ran || !recover_component_migration(record);
  return StorageResult{.changed = true, .moved = true, .cleanup_pending = cleanup_pending};
}

}  // namespace korvel::server::component_storage
