// The rules the server applies to the component offers of its maker's catalog (and to the
// `offer.json` manifest every installed component carries), and two questions about
// installed engines. Pure functions without state or I/O; any thread may call them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/validation.hpp"
#include "korvel/server/catalog/records.hpp"

namespace korvel::server::catalog {

// Header, offer count, distinct ids and every offer.
std::expected<void, core::ValidationError> validate_catalog(const Catalog& catalog);
// Identifier and text limits, kind, artifacts, named paths, distribution and model info.
std::expected<void, core::ValidationError> validate_offer(const Offer& offer);
// The backend an engine offer provides ("auto" for a multi-backend engine package; otherwise
// the offer's own backend, possibly none).
std::optional<std::string> engine_backend(const Offer& offer);
// The same rule under the name the installed-manifest loader uses.
inline std::optional<std::string> backend_library_path(const Offer& offer) {
  return engine_backend(offer);
}
// Whether an engine offer can run the given backend.
bool engine_supports_backend(const Offer& offer, std::string_view backend);

}  // namespace korvel::server::catalog
