// Fixtures shared by the server's tests: a valid installed component offer and an
// application state over a temporary data directory. Header-only; each call builds fresh
// values.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "korvel/base/clock.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::fixtures {

// An offer of kind "model" (with weights, for the engine "engine") or of another kind (an
// engine with its executable) that passes the offer rules.
inline catalog::Offer component(std::string id, std::string_view kind) {
  catalog::Offer offer;
  offer.id = std::move(id);
  offer.kind = catalog::Kind::from_text(kind);
  offer.name = "Component " + offer.id;
  offer.version = "1";
  offer.download_url = "https://catalog.example/" + offer.id;
  offer.download_bytes = 10;
  offer.sha256 = std::string(64, 'a');
  offer.context = 4096;
  offer.license = "MIT";
  if (offer.kind == catalog::OfferKind::model) {
    offer.artifacts.push_back({"weights/model.gguf", 10, std::string(64, 'b'), 420});
    offer.weights = "weights/model.gguf";
    offer.compatible_engines = {"engine"};
  } else {
    offer.artifacts.push_back({"bin/llama-server", 10, std::string(64, 'c'), 493});
    offer.executable = "bin/llama-server";
  }
  return offer;
}

// A state over `data` with the given records, built directly (no files are read).
inline state::AppState make_state(const std::filesystem::path& data,
                                  state::StateRecords records = {},
                                  const base::Clock& clock = base::SystemClock::instance(),
                                  std::set<std::string> hosts = {"localhost", "127.0.0.1", "::1"}) {
  auto parts = std::make_shared<state::SharedParts>(
      std::make_shared<component_storage::StorageRecord>(data, component_storage::Layout{}),
      std::move(records), clock, std::move(hosts), false);
  return state::AppState(std::move(parts));
}

}  // namespace korvel::server::fixtures
