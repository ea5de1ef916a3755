/*
 * Stores and loads the profiles as one record in the data directory.
 */
#include "korvel/server/targets/profiles_file.hpp"

#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::targets {

base::Result<void> write_profiles(const std::filesystem::path& data_directory,
                                  const Profiles& profiles) {
  return storage::write_record_file(data_directory, profiles_file, profiles);
}

// A missing file gives empty profiles. Read and parse errors are passed on, so a damaged file is
// not mistaken for an empty one.
base::Result<Profiles> load_profiles(const std::filesystem::path& data_directory) {
  auto stored = KORVEL_TRY(
      storage::read_record_file<Profiles>(data_directory, profiles_file, &parse_profiles_json));
  return stored ? std::move(*stored) : Profiles{};
}

}  // namespace korvel::server::targets
