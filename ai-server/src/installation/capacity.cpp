/*
 * Works out how much disk space an installation needs on each file system and whether it fits.
 * plan_installation_space walks the offers, and add_capacity_location files each component folder
 * and download under the volume that holds it, adding up bytes and renewing that volume's status
 * each time. Cached downloads are measured beforehand, by size and then by content, so a finished
 * one needs no more space. A need that cannot be measured, or whose checked sum overflows, is
 * carried as unknown rather than zero. The volumes are merged into one result after the last
 * location is in.
 */
#include "korvel/server/installation/capacity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/saturating.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/platform/mounts.hpp"
#include "korvel/server/component_storage/display_path.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/installation/verified_digest.hpp"

namespace korvel::server::installation {
namespace {

namespace fs = std::filesystem;
using component_storage::CapacityLocation;
using component_storage::CapacityRole;
using component_storage::CapacityStatus;
using component_storage::CapacityVolume;
using component_storage::InstallationCapacity;

constexpr std::string_view space_required = "INSTALLATION_SPACE_REQUIRED";
constexpr std::string_view measurement_unavailable = "STORAGE_MEASUREMENT_UNAVAILABLE";
constexpr std::size_t hash_block = 65536;

// a + b, or none when that does not fit.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  // The subtraction cannot wrap, as a + b could: with a five below the maximum, b = 5 fits and b =
  // 6 gives none.
  if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::nullopt;
  return a + b;
}

std::optional<std::string> reason_of(CapacityStatus status) {
  if (status == CapacityStatus::insufficient) return std::string(space_required);
  if (status == CapacityStatus::unknown) return std::string(measurement_unavailable);
  return std::nullopt;
}

// Status and reason change together here, so a volume never keeps the reason of an earlier status.
void set_status(CapacityVolume& volume, CapacityStatus status) {
  volume.status = status;
  volume.reason = reason_of(status);
}

// What a volume needs at its peak against what the server's account may use there.
CapacityStatus status_for(std::optional<std::uint64_t> available, std::uint64_t peak) {
  // Tested before the available space, so a volume that needs nothing is not_required even when
  // its space is unknown. An exact fit is enough: 100 available for a peak of 100 is sufficient.
  if (peak == 0) return CapacityStatus::not_required;
  if (!available) return CapacityStatus::unknown;
  return *available < peak ? CapacityStatus::insufficient : CapacityStatus::sufficient;
}

// The grouping key and the space available to unprivileged users of the file system that
// holds `directory`; none when either cannot be read.
struct VolumeMeasure {
  std::string key;
  std::uint64_t available_bytes = 0;
};

std::optional<VolumeMeasure> measure_volume(const fs::path& directory) {
  auto info = platform::file_metadata(directory, /*follow=*/true);
  if (!info) return std::nullopt;
  struct statvfs stats {};
  if (::statvfs(directory.c_str(), &stats) != 0) return std::nullopt;
  // Paths with the same device number share a key and so compete for the same space. f_bavail
  // counts units of f_frsize, so 1000 units of 4096 bytes give 4096000.
  return VolumeMeasure{"dev:" + std::to_string(info->st_dev),
                       base::saturating_mul(stats.f_frsize, stats.f_bavail)};
}

// True for an existing folder, false for nothing there or something else, none when its
// metadata cannot be read.
std::optional<bool> directory_exists(const fs::path& path) {
  // An empty path comes from a failed lookup, so it is unknown rather than absent.
  if (path.empty()) return std::nullopt;
  auto info = platform::file_metadata(path, /*follow=*/true);
  if (!info) {
    if (platform::is_not_found(info.error())) return false;
    return std::nullopt;
  }
  return S_ISDIR(info->st_mode);
}

std::optional<std::string> shown_path(const fs::path& path) {
  const std::string& bytes = path.native();
  // Only an absolute path in valid UTF-8 is shown; the location is still listed without one.
  if (bytes.empty() || !bytes.starts_with('/') || !base::is_valid_utf8(bytes)) return std::nullopt;
  return component_storage::display_path(path);
}

// True when the open file `fd` (at `path`) still is the regular file of `expected` and its
// whole content has the SHA-256 `digest`. A read error counts as a mismatch. A digest proven
// before for this very file is taken from its memo; a newly proven one is remembered.
bool content_matches(const fs::path& path, int fd, const struct stat& expected,
                     std::string_view digest) {
  struct stat now {};
  // Device and inode tie the descriptor to the file whose size was looked at by path, in case
  // another took its name in between.
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != expected.st_dev ||
      now.st_ino != expected.st_ino)
    return false;
  const FileIdentity identity = identity_of(now);
  if (digest_remembered(path, identity, digest)) return true;
  // Judged before the first read, since a digest may be remembered only if the last change came
  // earlier than that.
  const bool settled = identity_settled(identity);
  base::crypto::Sha256Hasher hasher;
  std::vector<char> block(hash_block);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t got =
        platform::retry_interrupted([&] { return ::read(fd, block.data(), block.size()); });
    if (got < 0) return false;
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  // A file that changed size while it was read is not the file that was measured.
  if (total != static_cast<std::uint64_t>(expected.st_size) || hasher.finish_hex() != digest)
    return false;
  // Remembered only when nothing touched the file while it was read, and the last change
  // was before the reading began.
  struct stat after {};
  // A failed fstat or a changed identity here costs only the memo; the content that was read did
  // match.
  if (settled && ::fstat(fd, &after) == 0 && identity_of(after) == identity)
    remember_digest(path, identity, digest);
  return true;
}

// What one download adds to the assessment.
struct CacheMeasure {
  std::optional<std::uint64_t> peak;  // none: unknown
  // Bytes still to fetch, which for a partial file is less than the peak.
  std::uint64_t missing = 0;
  // Bytes a partial file already holds.
  std::uint64_t resume = 0;
  // The full size once the cached content is proven, otherwise zero.
  std::uint64_t reusable = 0;
};

// For 100 expected bytes, no file gives a peak of 100 with 100 missing; a part of 30 gives a peak
// of 100, 70 missing and 30 to resume; a complete matching file gives a peak of 0 and 100
// reusable. Everything else has no peak, which means unknown.
CacheMeasure measure_cache_file(const fs::path& path, std::string_view digest,
                                std::uint64_t expected) {
  const CacheMeasure unknown{};
  if (!component_storage::resolve_component_location(path)) return unknown;
  // Links are not followed, so one at the cache path fails the regular file test below and is
  // unknown.
  auto info = platform::file_metadata(path, /*follow=*/false);
  if (!info) {
    if (platform::is_not_found(info.error())) return {expected, expected, 0, 0};
    return unknown;
  }
  if (!S_ISREG(info->st_mode)) return unknown;
  const auto size = static_cast<std::uint64_t>(info->st_size);
  // A partial file proves nothing about its bytes: the budget is a restart from zero.
  if (size < expected) return {expected, expected - size, size, 0};
  if (size > expected) return unknown;
  // O_NONBLOCK: a FIFO swapped in since the look must not hang the assessment.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid() || !content_matches(path, fd.get(), *info, digest)) return unknown;
  return {0, 0, 0, expected};
}

// One download of an offer: the digest naming its cache file and its size.
struct Download {
  // Borrowed, not copied: the text behind this view has to outlive the Download.
  std::string_view sha256;
  std::uint64_t bytes = 0;
};

std::vector<Download> downloads_of(const catalog::Offer& offer) {
  std::vector<Download> downloads;
  // This distribution is fetched artifact by artifact; any other counts as a single download with
  // the offer's own digest and size.
  if (offer.distribution == "wevra-files") {
    for (const catalog::Artifact& artifact : offer.artifacts)
      downloads.push_back({artifact.sha256, artifact.bytes});
  } else {
    downloads.push_back({offer.sha256, offer.download_bytes});
  }
  return downloads;
}

fs::path cache_file_path(const fs::path& downloads, const catalog::Offer& offer,
                         std::string_view digest) {
  // Offer "m" with digest "ab" gives "m-ab.part". Artifacts of one offer with equal content
  // therefore share one cache file, which the planning counts once.
  return downloads / (offer.id + "-" + std::string(digest) + ".part");
}

// A lookup of the storage record that failed leaves the path empty, which measures as
// unknown.
fs::path path_or_empty(base::Result<fs::path> path) {
  return path ? std::move(*path) : fs::path();
}

}  // namespace

// Climbs from the path until a folder exists: for /data/models/x with only /data present, the
// answer is the canonical form of /data. Something that exists but is not a folder is climbed past
// as well.
platform::IoResult<fs::path> nearest_existing_directory(const fs::path& path) {
  fs::path current = path;
  while (true) {
    auto info = platform::file_metadata(current, /*follow=*/true);
    if (info && S_ISDIR(info->st_mode)) return platform::canonical_path(current);
    // Any other failure ends the climb, because a parent might lie on a different file system than
    // the unreadable entry.
    if (!info && !platform::is_not_found(info.error())) return std::unexpected(info.error());
    fs::path parent = current.parent_path();
    // The root is its own parent and a relative path runs out of parents; both would otherwise
    // loop without end.
    if (parent.empty() || parent == current)
      return std::unexpected(platform::IoError::from_errno(ENOENT));
    current = std::move(parent);
  }
}

// Adds one location's needs to the volume holding it. A peak of none means the need is unknown,
// while zero lists the location without asking for space.
void add_capacity_location(CapacityVolumes& volumes, const fs::path& path, CapacityRole role,
                           std::uint64_t installed_bytes, std::uint64_t temporary_bytes,
                           std::uint64_t reserve_bytes, std::optional<std::uint64_t> peak) {
  // One look serves both the description and the grouping key.
  std::optional<platform::MountVolume> description;
  std::optional<VolumeMeasure> measure;
  if (!path.empty()) {
    // The target folder may not exist yet, so its nearest existing ancestor stands in for the file
    // system it will be on.
    if (auto directory = nearest_existing_directory(path)) {
      description = platform::volume_of_path(*directory);
      measure = measure_volume(*directory);
    }
  }
  // Unmeasured locations must not be merged, as nothing shows that they share a volume. The map
  // only grows here, so its size makes a key not used before.
  const std::string key = measure ? measure->key : "unknown-" + std::to_string(volumes.size());

  auto [at, inserted] = volumes.try_emplace(key);
  CapacityVolume& volume = at->second;
  if (inserted) {
    volume.id = "volume-" + std::to_string(volumes.size());
    if (measure) volume.available_bytes = measure->available_bytes;
    // Starts as a known zero, because an empty value would make every later sum unknown.
    volume.required_peak_additional_bytes = 0;
    set_status(volume, CapacityStatus::not_required);
  }

  if (std::find(volume.roles.begin(), volume.roles.end(), role) == volume.roles.end())
    volume.roles.push_back(role);
  volume.installed_bytes = base::saturating_add(volume.installed_bytes, installed_bytes);
  volume.temporary_bytes = base::saturating_add(volume.temporary_bytes, temporary_bytes);
  volume.reserve_bytes = base::saturating_add(volume.reserve_bytes, reserve_bytes);

  // Needs on one volume accumulate: with 400 available, a first peak of 300 is sufficient, and a
  // further 200 makes 500 and turns it insufficient. A sum that overflows becomes unknown.
  std::optional<std::uint64_t> new_peak;
  if (peak && volume.required_peak_additional_bytes)
    new_peak = checked_add(*volume.required_peak_additional_bytes, *peak);
  volume.required_peak_additional_bytes = new_peak;
  // Once unknown, a volume's peak stays unknown.
  set_status(volume,
             new_peak ? status_for(volume.available_bytes, *new_peak) : CapacityStatus::unknown);

  // The first location with a description names the volume; later ones leave it as it is.
  if (!volume.mount_path && description) {
    volume.display_name = description->display_name;
    volume.label = description->label;
    volume.mount_path = description->mount_path;
  }

  CapacityLocation location{role, shown_path(path), directory_exists(path),
                            description ? std::optional(description->mount_path) : std::nullopt};
  // The downloads folder arrives once per download, so it is listed once per role while its bytes
  // are still added above.
  const bool listed = std::any_of(
      volume.locations.begin(), volume.locations.end(), [&](const CapacityLocation& known) {
        return known.role == location.role && known.path == location.path;
      });
  if (!listed) volume.locations.push_back(std::move(location));
}

// Totals are saturating sums, while peaks and missing bytes use checked ones, so an overflow there
// shows as unknown instead of a huge number.
InstallationCapacity plan_installation_space(const component_storage::StorageRecord& record,
                                             std::span<const catalog::Offer> offers,
                                             const catalog::Offer* reused_engine,
                                             const base::Clock& clock) {
  InstallationCapacity capacity;
  std::uint64_t missing = 0;
  bool missing_known = true;
  std::set<fs::path> counted_cache_paths;
  CapacityVolumes volumes;

  const fs::path downloads = path_or_empty(component_storage::downloads_dir(record));
  for (const catalog::Offer& offer : offers) {
    std::uint64_t size = 0;
    for (const catalog::Artifact& artifact : offer.artifacts)
      size = base::saturating_add(size, artifact.bytes);
    // A fixed part plus a share per artifact: three artifacts reserve 1048576 + 3 * 8192 = 1073152
    // bytes.
    const std::uint64_t reserve =
        base::saturating_add(1048576, base::saturating_mul(8192, offer.artifacts.size()));
    capacity.installed_bytes = base::saturating_add(capacity.installed_bytes, size);
    capacity.reserve_bytes = base::saturating_add(capacity.reserve_bytes, reserve);
    const CapacityRole role = offer.kind == catalog::OfferKind::engine
                                  ? CapacityRole::engine_installation
                                  : CapacityRole::model_installation;
    add_capacity_location(volumes, path_or_empty(component_storage::component_dir(record, offer)),
                          role, size, 0, reserve, checked_add(size, reserve));

    for (const Download& download : downloads_of(offer)) {
      // Left as it is when the downloads folder is unknown: it has no peak, so both the volume and
      // the missing total become unknown.
      CacheMeasure measure;
      if (!downloads.empty()) {
        const fs::path cache = cache_file_path(downloads, offer, download.sha256);
        // A cache file already counted adds nothing more, neither to the totals nor to its volume.
        if (!counted_cache_paths.insert(cache).second) continue;
        measure = measure_cache_file(cache, download.sha256, download.bytes);
      }
      capacity.resume_bytes = base::saturating_add(capacity.resume_bytes, measure.resume);
      capacity.reusable_download_bytes =
          base::saturating_add(capacity.reusable_download_bytes, measure.reusable);
      // The whole download counts as temporary, even the part already in the cache; only the peak
      // leaves out a finished file.
      capacity.temporary_bytes = base::saturating_add(capacity.temporary_bytes, download.bytes);
      const auto sum = checked_add(missing, measure.missing);
      // One unmeasured download or an overflow makes the total unknown for good, though the sum
      // goes on.
      if (!measure.peak || !sum) missing_known = false;
      if (sum) missing = *sum;
      add_capacity_location(volumes, downloads, CapacityRole::download_cache, 0, download.bytes, 0,
                            measure.peak);
    }
  }
  // A reused engine takes no new space, so its zeros only make its volume and location appear in
  // the result.
  if (reused_engine)
    add_capacity_location(volumes,
                          path_or_empty(component_storage::component_dir(record, *reused_engine)),
                          CapacityRole::reused_engine, 0, 0, 0, 0);

  std::optional<std::uint64_t> peak = 0;
  bool any_insufficient = false, any_unknown = false, any_sufficient = false;
  for (auto& [key, volume] : volumes) {
    any_insufficient |= volume.status == CapacityStatus::insufficient;
    any_unknown |= volume.status == CapacityStatus::unknown;
    any_sufficient |= volume.status == CapacityStatus::sufficient;
    // One unknown volume makes the overall peak unknown, and later volumes cannot bring it back.
    peak = peak && volume.required_peak_additional_bytes
               ? checked_add(*peak, *volume.required_peak_additional_bytes)
               : std::nullopt;
    capacity.volumes.push_back(std::move(volume));
  }
  // A known shortage outranks an unknown, since no later measurement of another volume would cure
  // it. Sufficient needs every volume to be known, and no volumes at all gives not_required.
  capacity.status = any_insufficient ? CapacityStatus::insufficient
                    : any_unknown    ? CapacityStatus::unknown
                    : any_sufficient ? CapacityStatus::sufficient
                                     : CapacityStatus::not_required;
  capacity.reason = reason_of(capacity.status);
  capacity.required_peak_additional_bytes = peak;
  capacity.missing_download_bytes = missing_known ? std::optional(missing) : std::nullopt;
  capacity.measured_at = base::unix_now(clock);
  return capacity;
}

}  // namespace korvel::server::installation
