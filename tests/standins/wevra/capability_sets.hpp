// The capability knowledge of one model subject as the stand-in catalog service serves it:
// the revision files of a chain (fixtures/capability_revisions.hpp) under
// "local-ai-metadata/capability-sets/", and under "capability-answers/{model}/{version}/
// linux/x86_64/" one capabilities answer per revision ("{n}.json", describing revision n as
// the head) and "subject.json" (the installed offer's id, version, download URL and sha256,
// and the head the service starts with), and beside them "installed/": the model and engine
// offers the revisions describe ("model-offer.json", "engine-offer.json", in the server's
// offer.json form) with their files under "model/" and "engine/", for a test to put into a
// data directory. Writes into a folder that may hold other subjects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "korvel/base/error.hpp"

namespace korvel::standins::wevra {

struct CapabilitySetOptions {
  std::string host = "wevra.test";
  std::string model = "mini";
  std::uint64_t version = 3;
  std::size_t revisions = 1;
  std::size_t withdrawn_at = 0;  // this revision and later ones are withdrawn; 0: none
  std::size_t head = 0;          // the head at start; 0: the last revision
  // Each of the two evidence files padded to about this many bytes (0: small ones).
  std::size_t evidence_bytes = 0;
  // The engine build's program; a small script when absent.
  std::optional<std::filesystem::path> engine_program;
};

// Error{"FIXTURE_INPUT_UNREADABLE"} when the program cannot be read,
// Error{"FIXTURE_WRITE_FAILED"} when a file cannot be written.
base::Result<void> write_capability_sets(const CapabilitySetOptions& options,
                                         const std::filesystem::path& folder);

}  // namespace korvel::standins::wevra
