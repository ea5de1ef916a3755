// The cached capability manifest of one installed model, "capabilities/{model id}.json" in
// the data directory. Blocks on the disk and takes no lock; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/server/capability_knowledge/cache.hpp"

namespace korvel::server::capability_knowledge {

// `model_id` is the installed model offer's id.
base::Result<void> write_capability_cache(const std::filesystem::path& data_directory,
                                          std::string_view model_id, const Cache& cache);

}  // namespace korvel::server::capability_knowledge
