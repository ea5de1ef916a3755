// Which installed model, engine and profile a request runs on: the resolution of a model name
// against what is installed (`Inventory`) to an `ExecutionTarget`, with the requested context
// window applied and the model's effective capability knowledge evaluated for it.
//
// Pure functions of their arguments, no I/O. The caller holds whatever lock guards the
// records an `Inventory` refers to (the main lock, for the server's own) for as long as it
// uses the view.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/server/capability_knowledge/knowledge_entry.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/targets/execution_target.hpp"
#include "korvel/server/targets/profile.hpp"

namespace korvel::server::targets {

// What is installed and how it is configured, as resolution reads it.
struct Inventory {
  const std::vector<catalog::Offer>& components;  // in stored order
  const Profiles& profiles;
  const capability_knowledge::KnowledgeMap& knowledge;
};

// The installed model `model` with its stored profile (or the default one around the first
// compatible engine installed for this platform), before any window. Errors:
// "MODEL_NOT_INSTALLED" 400, "ENGINE_NOT_INSTALLED" 503, "INVALID_PROFILE" 400,
// "MODEL_ENGINE_INCOMPATIBLE" 400.
base::Result<ExecutionTarget> resolve_model_engine(const Inventory& inventory,
                                                   std::string_view model);

// The same with the requested context window applied and the knowledge evaluated at it; also
// "CONTEXT_WINDOW_EXCEEDS_MODEL" 400.
base::Result<ExecutionTarget> resolve_execution_target(const Inventory& inventory,
                                                       std::string_view model,
                                                       std::optional<std::uint32_t> window);

// The first installed engine with the id `id` that is built for this platform (platform absent
// or "linux", architecture absent or "x86_64"), or null.
const catalog::Offer* find_installed_engine(const std::vector<catalog::Offer>& installed,
                                            std::string_view id);

// Whether the engine `id` is named by a stored profile or runs an installed model (models that
// do not resolve are skipped): an engine in use is not to be removed.
bool component_in_use(const Inventory& inventory, std::string_view id);

}  // namespace korvel::server::targets
