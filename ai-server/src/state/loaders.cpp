/*
 * Loads the settings, security, profile and job records at start, each with a fallback for a
 * record that is not there. Read and parse errors go to the caller and are not replaced by
 * defaults. Settings and security are written back on each load, while profiles and jobs are only
 * read.
 */
#include "korvel/server/state/loaders.hpp"

#include "korvel/core/validation.hpp"
#include "korvel/server/jobs/restart.hpp"
#include "korvel/server/security/tokens.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/storage/store.hpp"

namespace korvel::server::state {

base::Result<core::Settings> load_settings_or_default(const storage::StorageRecord& storage) {
  const auto& folder = storage.data_directory();
  auto stored = KORVEL_TRY(storage::read_record_file<core::Settings>(folder, storage::settings_file,
                                                                     &core::parse_settings_json));
  core::Settings settings = stored ? std::move(*stored) : core::default_settings();
  // Stored settings and defaults pass the same check, and it comes before the write, so invalid
  // settings are not written back.
  if (auto valid = core::validate_settings(settings); !valid) {
    return std::unexpected(core::api_error_from_validation(valid.error()));
  }
  KORVEL_TRY(storage::store_write_settings(folder, storage::settings_file, settings));
  return settings;
}

base::Result<security::Security> load_security_or_default(const storage::StorageRecord& storage) {
  const auto& folder = storage.data_directory();
  auto stored = KORVEL_TRY(storage::read_record_file<security::Security>(
      folder, storage::security_file, &security::parse_security_json));
  security::Security record;
  if (stored) {
    record = std::move(*stored);
  } else {
    record.revision = 1;
    record.secret = security::random_token();
  }
  // A newly made secret must reach the disk before it is used, or the next start would draw a
  // different one.
  KORVEL_TRY(storage::store_write_security(folder, storage::security_file, record));
  return record;
}

base::Result<engine::Profiles> load_profiles(const storage::StorageRecord& storage) {
  auto stored = KORVEL_TRY(storage::read_record_file<engine::Profiles>(
      storage.data_directory(), storage::profiles_file, &engine::parse_profiles_json));
  return stored ? std::move(*stored) : engine::Profiles{};
}

base::Result<std::vector<jobs::Metadata>> load_jobs(const storage::StorageRecord& storage,
                                                    const base::Clock& clock) {
  auto stored = KORVEL_TRY(storage::read_record_file<std::vector<jobs::Metadata>>(
      storage.data_directory(), storage::jobs_file, &jobs::parse_jobs_json));
  if (!stored) return std::vector<jobs::Metadata>{};
  // The limit counts the jobs as stored, before old ones are dropped, so an overfull table fails
  // even if many of its jobs have expired.
  if (stored->size() > max_stored_jobs) return base::fail("METADATA_LIMIT", 503);
  return restore_jobs_after_restart(std::move(*stored), base::unix_now(clock));
}

std::vector<jobs::Metadata> restore_jobs_after_restart(std::vector<jobs::Metadata> stored,
                                                       std::uint64_t now) {
  std::vector<jobs::Metadata> kept;
  kept.reserve(stored.size());
  for (auto& job : stored) {
    // A job dated after now, as when the clock was set back, gets age 0 and is kept; the plain
    // subtraction would wrap to a huge age. A job exactly job_retention_seconds old is dropped.
    const std::uint64_t age = job.created_at > now ? 0 : now - job.created_at;
    if (age >= job_retention_seconds) continue;
    kept.push_back(jobs::mark_job_after_restart(std::move(job), now));
  }
  return kept;
}

}  // namespace korvel::server::state
