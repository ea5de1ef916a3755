// The check of an installed component's files against its offer: every artifact lies inside
// the component's folder, has the recorded permission bits and the recorded SHA-256 digest.
// Run before an engine is started from the files. Blocks on the disk (it reads every file
// whole, in pieces): call it on the blocking pool. No state; any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/server/catalog/records.hpp"

namespace korvel::server::storage {

// Success, or at the first artifact in order that fails: "INVALID_PATH" 400 (it leaves the
// folder), a storage error (it cannot be opened or read), "INVALID_ARTIFACT_MODE" 400 (other
// permission bits than its `mode`, when one is recorded), "INTEGRITY_FAILED" 400 (another
// digest than its `sha256`).
base::Result<void> check_installed_artifacts(const std::filesystem::path& folder,
                                             const std::vector<catalog::Artifact>& artifacts);

}  // namespace korvel::server::storage
