/*
 * Writes a capability cache as pretty JSON to a record in the data directory; model "m1" goes to
 * "capabilities/m1.json". A failed serialisation is passed to the writer as a result, not checked
 * here.
 */
#include "korvel/server/capability_knowledge/cache_file.hpp"

#include <string>

#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::capability_knowledge {

base::Result<void> write_capability_cache(const std::filesystem::path& data_directory,
                                          std::string_view model_id, const Cache& cache) {
  const std::string name = "capabilities/" + std::string(model_id) + ".json";
  return storage::write_record_bytes(data_directory, name, capability_cache_to_pretty_json(cache));
}

}  // namespace korvel::server::capability_knowledge
