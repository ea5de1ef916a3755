/*
 * Installs offered components one after another. installation_task walks the offers and hands each
 * to run_installation, which holds the component lock for the whole of that offer and chooses
 * between one package file and a set of separate files. Both routes download to part files, check
 * the bytes, fill a staging folder and finish in publish, which renames that folder into place and
 * then records the offer. A component therefore appears under its final name complete, and is
 * recorded after that. Hashing, unpacking and publishing run on the blocking pool, since they
 * would hold up the coroutine's thread.
 */
#include "korvel/server/installation/run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "korvel/base/blocking.hpp"
#include "korvel/platform/crash_point.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/component_storage/component_manifest.hpp"
#include "korvel/server/component_storage/installed_components.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/work_folders.hpp"
#include "korvel/server/core_state/operations.hpp"
#include "korvel/server/installation/artifact_file.hpp"
#include "korvel/server/installation/capacity.hpp"
#include "korvel/server/installation/download.hpp"
#include "korvel/server/installation/package.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/wevra/client.hpp"

namespace korvel::server::installation {
namespace {

namespace fs = std::filesystem;
using catalog::Offer;

// For std::filesystem calls that report through an error_code, so their failures reach the caller
// in the same form as those of the platform calls.
base::Error io_failure(int number) {
  return storage::storage_error(platform::IoError::from_errno(number));
}

// Removes the staging folder unless it was published.
class Staging {
 public:
  explicit Staging(fs::path folder) : folder_(std::move(folder)) {}
  // A second owner of the same path would delete the folder while the first still fills it.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // Runs on each early co_return after the folder was made, so a failed download, check or
  // unpacking takes its half-filled folder with it.
  ~Staging() {
    if (!published_) component_storage::delete_tree(folder_);
  }
  const fs::path& folder() const { return folder_; }
  void published() { published_ = true; }

 private:
  fs::path folder_;
  bool published_ = false;
};

// The same id with another sha256 does not count as installed, so a changed offer goes on to the
// later checks.
bool installed_same(core_state::CoreLock& records, const Offer& offer) {
  auto state = records.read();
  return std::ranges::any_of(state->installed, [&](const Offer& o) {
    return o.id == offer.id && o.sha256 == offer.sha256;
  });
}

bool is_model(const Offer& offer) {
  return offer.kind == catalog::OfferKind::model;
}

DownloadHandles download_handles(const RunParts& parts, core_state::OperationSink& operation) {
  return DownloadHandles{parts.client, operation, parts.shutdown, parts.clock};
}

// The staging folder goes to the component folder in one rename, then the offer is recorded.
base::Result<void> publish(const RunParts& parts, Staging& staging, const Offer& offer,
                           const fs::path& component) {
  // The resolved value is dropped: the call is made for its failure, which stops the rename.
  KORVEL_TRY(component_storage::resolve_component_location(component));
  // A rename moves a whole tree in one step only within one file system, so the staging folder
  // must lie on the same one as the component folder.
  KORVEL_TRY_MAP(platform::rename_no_replace(staging.folder(), component), storage::storage_error);
  // Set before the sync, because the folder has already left its staging path; if the sync or the
  // record fails, the error is returned and the renamed folder stays.
  staging.published();
  // The rename is on disk before the offer is recorded as installed.
  KORVEL_TRY_MAP(platform::sync_directory(component.parent_path()), storage::storage_error);
  platform::crash_point("renamed");
  return component_storage::register_installed_component(parts.records, offer);
}

// The package route. A failed progress report ends the installation just as a failed step does,
// and the signature is checked before unpacking, so refused bytes are not extracted.
boost::asio::awaitable<base::Result<void>> install_package(const RunParts& parts,
                                                           core_state::OperationSink& operation,
                                                           const Offer& offer,
                                                           const fs::path& component) {
  const auto url = KORVEL_CO_TRY(wevra::check_service_url(offer.download_url, parts.service));
  const auto downloads = KORVEL_CO_TRY(component_storage::downloads_dir(parts.storage));
  // The digest is part of the name, so a new package under the same id does not continue in the
  // part file of the old one.
  const fs::path part = downloads / (offer.id + "-" + offer.sha256 + ".part");
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  const DownloadHandles handles = download_handles(parts, operation);
  // The fourth value is the byte count finished before this file: zero for a single package, the
  // running sum in install_files.
  DownloadRequest request{url, part, offer.download_bytes, 0, DownloadVariant::package};
  KORVEL_CO_TRY_AWAIT(const auto got,
                      co_await download_component_file(handles, std::move(request)));
  KORVEL_CO_CHECK(operation.progress("verifying", got));

  // A package that fails the check is removed, so the next try does not meet the same bytes. An
  // error of the removal is ignored to let the check's own error reach the caller.
  KORVEL_CO_CHECK(co_await base::run_blocking(base::blocking_pool(), [&] {
    auto checked = verify_signature(part, offer);
    if (!checked) {
      std::error_code ignored;
      fs::remove(part, ignored);
    }
    return checked;
  }));
  KORVEL_CO_CHECK(operation.progress("installing", offer.download_bytes));

  // Made after the signature check, so a failed download or check creates no staging folder.
  Staging staging(
      KORVEL_CO_TRY(component_storage::make_work_folder(parts.storage, offer, "install-")));
  KORVEL_CO_CHECK(co_await base::run_blocking(base::blocking_pool(), [&] {
    auto unpacked = extract_package(part, staging.folder(), offer);
    platform::crash_point("extracted");
    return unpacked;
  }));
  KORVEL_CO_CHECK(operation.progress("publishing", offer.download_bytes));
  co_return co_await base::run_blocking(base::blocking_pool(),
                                        [&] { return publish(parts, staging, offer, component); });
}

boost::asio::awaitable<base::Result<void>> install_files(const RunParts& parts,
                                                         core_state::OperationSink& operation,
                                                         const Offer& offer,
                                                         const fs::path& component) {
  // Comes before the first folder or download, so a refused artifact list costs no work.
  KORVEL_CO_CHECK(check_artifacts_leave_offer_file(offer));
  Staging staging(
      KORVEL_CO_TRY(component_storage::make_work_folder(parts.storage, offer, "model-")));
  const auto base_url = KORVEL_CO_TRY(wevra::check_service_url(offer.download_url, parts.service));
  const auto downloads = KORVEL_CO_TRY(component_storage::downloads_dir(parts.storage));

  // Bytes of the artifacts already placed. With artifacts of 100 and 50 bytes, "downloading" is
  // reported at 0 and at 100, and "publishing" at 150.
  std::uint64_t done = 0;
  for (const catalog::Artifact& artifact : offer.artifacts) {
    KORVEL_CO_CHECK(operation.progress("downloading", done));
    // The path is read as a URL reference, which may replace the host of the base, so the resolved
    // address goes through check_service_url again. The same path also names the file's place
    // below the staging folder.
    const auto resolved = base::parse_url(artifact.path, base_url);
    if (!resolved) co_return std::unexpected(wevra::invalid_wevra_catalog());
    const auto url = KORVEL_CO_TRY(wevra::check_service_url(resolved->href(), parts.service));
    const fs::path part = downloads / (offer.id + "-" + artifact.sha256 + ".part");
    const DownloadHandles handles = download_handles(parts, operation);
    DownloadRequest request{url, part, artifact.bytes, done, DownloadVariant::artifact};
    KORVEL_CO_CHECK(co_await download_component_file(handles, std::move(request)));

    // A read error keeps the part file, a wrong digest removes it. If that removal fails, its
    // storage error is answered instead of "INTEGRITY_FAILED".
    KORVEL_CO_CHECK(co_await base::run_blocking(base::blocking_pool(), [&]() -> base::Result<void> {
      const bool matches = KORVEL_TRY(hash_artifact_file(part, artifact.sha256, artifact.bytes));
      if (!matches) {
        std::error_code error;
        fs::remove(part, error);
        if (error) return std::unexpected(io_failure(error.value()));
        return base::fail("INTEGRITY_FAILED", 400);
      }
      KORVEL_TRY(place_artifact(part, staging.folder() / artifact.path, artifact.mode));
      platform::crash_point("placed");
      return {};
    }));
    done += artifact.bytes;
  }
  KORVEL_CO_CHECK(operation.progress("publishing", done));
  co_return co_await base::run_blocking(base::blocking_pool(), [&]() -> base::Result<void> {
    // Written into the staging folder, so the manifest arrives with the files in the same rename.
    KORVEL_TRY(component_storage::write_component_manifest(staging.folder(), offer));
    return publish(parts, staging, offer, component);
  });
}

}  // namespace

boost::asio::awaitable<base::Result<void>> run_installation(const RunParts& parts,
                                                            core_state::OperationSink& operation,
                                                            Offer offer) {
  // Held until the coroutine ends, downloads included, so what is found below about records and
  // folders is not changed by another holder of the lock. Finding the same offer installed is a
  // success without work.
  auto held = co_await parts.storage.component_lock().lock();
  if (installed_same(parts.records, offer)) co_return base::Result<void>{};
  // Models skip this check, and an absent platform or architecture passes. A program offer for
  // "linux" with architecture "aarch64" is refused.
  if (!is_model(offer) && ((offer.platform && *offer.platform != "linux") ||
                           (offer.architecture && *offer.architecture != "x86_64")))
    co_return base::fail("PLATFORM_MISMATCH", 400);
  if (offer.kind == catalog::OfferKind::release) co_return base::fail("USE_PROGRAM_UPDATE", 400);

  // Planned for this offer alone: in a list, each offer is measured when its turn comes, after the
  // earlier ones have taken their space.
  const std::vector<Offer> alone{offer};
  const auto capacity = co_await base::run_blocking(base::blocking_pool(), [&] {
    return plan_installation_space(parts.storage, alone, nullptr, parts.clock);
  });
  if (capacity.status == component_storage::CapacityStatus::insufficient)
    co_return base::fail("INSTALLATION_SPACE_REQUIRED", 507);

  const fs::path component = KORVEL_CO_TRY(component_storage::component_dir(parts.storage, offer));
  std::error_code error;
  // Reached when the records do not hold this very offer, so a folder here belongs to something
  // else. One that may not be looked at (EACCES) counts as present too; other errors let the
  // installation go on.
  if (fs::exists(component, error) || error.value() == EACCES)
    co_return base::fail("ALREADY_INSTALLED", 409);

  if (offer.distribution == "wevra-files")
    co_return co_await install_files(parts, operation, offer, component);
  co_return co_await install_package(parts, operation, offer, component);
}

boost::asio::awaitable<base::Result<base::json::JsonValue>> installation_task(
    const RunParts& parts, std::vector<Offer> offers, core_state::OperationSink& operation) {
  // Sum of download_bytes of the offers done so far, already installed ones included: offers of
  // 300 and 200 bytes give preparing(0) and preparing(300). The first failure ends the loop, and
  // offers installed before it stay installed.
  std::uint64_t count = 0;
  base::Result<base::json::JsonValue> outcome = base::json::JsonValue::object();
  for (const Offer& offer : offers) {
    auto preparing = operation.preparing(count);
    if (!preparing) {
      outcome = std::unexpected(preparing.error());
      break;
    }
    auto installed = co_await run_installation(parts, operation, offer);
    if (!installed) {
      outcome = std::unexpected(installed.error());
      break;
    }
    count += offer.download_bytes;
  }
  // Set when no offer failed, which includes an empty list.
  if (outcome) (*outcome)["installed"] = true;
  co_return outcome;
}

}  // namespace korvel::server::installation
