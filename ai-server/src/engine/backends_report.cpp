/*
 * Tells, for one model and an optional engine, whether the cpu, cuda and vulkan backends can be
 * used and for what reason. The report first takes the lock of the discovery cache, then copies
 * the facts it needs out of the records under a short read lock. Checking the engine's files and
 * listing its devices are slow, so they work on those copies after the read lock is gone, or are
 * skipped when a fresh cache entry exists. The facts and the discovery outcome then become one
 * JSON entry per backend, and the loaded engine is described when it matches.
 */
#include "korvel/server/engine/backends_report.hpp"

#include <algorithm>
#include <array>

#include "korvel/base/clock.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/server/catalog/platform_engine.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/engine/backend_selection.hpp"
#include "korvel/server/engine/device_names.hpp"
#include "korvel/server/engine/model_queries.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/targets/profile.hpp"

namespace korvel::server::engine {
namespace {

using base::json::JsonValue;

JsonValue availability_json(std::string_view backend, std::string_view availability,
                            std::string_view reason, std::vector<std::string> devices = {}) {
  JsonValue entry = JsonValue::object();
  entry["backend"] = backend;
  entry["availability"] = availability;
  entry["reason"] = reason;
  entry["devices"] = std::move(devices);
  return entry;
}

// What the report reads of the records, copied out under the main lock.
struct ReportFacts {
  std::optional<std::string> engine_name;
  // Set only when the named engine is installed as a platform engine; a copy, because the records
  // may change once the lock is released.
  std::optional<catalog::Offer> engine;
  // Empty when no engine name could be chosen. The report counts empty as compatible, so its
  // entries then say ENGINE_NOT_INSTALLED rather than MODEL_ENGINE_INCOMPATIBLE.
  std::optional<bool> pair_compatible;
  std::optional<std::string> configured_backend;
};

// The pointer leads into `offers`, so it is valid only while the caller keeps that vector
// unchanged, here under the records lock.
const catalog::Offer* first_model(const std::vector<catalog::Offer>& offers, std::string_view id) {
  const auto found = std::ranges::find_if(offers, [&](const catalog::Offer& offer) {
    return offer.kind == catalog::OfferKind::model && offer.id == id;
  });
  return found == offers.end() ? nullptr : &*found;
}

const catalog::Offer* platform_engine(const std::vector<catalog::Offer>& installed,
                                      std::string_view id) {
  const auto found = std::ranges::find_if(installed, [&](const catalog::Offer& offer) {
    return offer.id == id && catalog::is_platform_engine(offer);
  });
  return found == installed.end() ? nullptr : &*found;
}

// Needs the records lock held by the caller. The result holds copies and no pointers into the
// records.
base::Result<ReportFacts> read_facts(const core_state::CoreState& records, std::string_view model,
                                     const std::optional<std::string>& asked) {
  if (records.storage_busy) return base::fail("COMPONENT_STORAGE_BUSY", 503);
  const catalog::Offer* offer = first_model(records.installed, model);
  // The catalog is the fallback, so a model that is known but not installed still gets a report.
  if (offer == nullptr && records.catalog) offer = first_model(records.catalog->offers, model);
  if (offer == nullptr) return base::fail("UNKNOWN_MODEL", 404);

  const auto stored = records.profiles.find(std::string(model));
  const targets::Profile* profile = stored == records.profiles.end() ? nullptr : &stored->second;
  ReportFacts facts;
  // The engine is taken from the request, then from the stored profile, then from the model's own
  // list. With a list of a and b where only b is installed, b is chosen; with neither installed a
  // is named, and its entries say that it is missing.
  if (asked) {
    facts.engine_name = asked;
  } else if (profile != nullptr) {
    facts.engine_name = profile->engine;
  } else {
    for (const std::string& name : offer->compatible_engines) {
      if (platform_engine(records.installed, name) != nullptr) {
        facts.engine_name = name;
        break;
      }
    }
    if (!facts.engine_name && !offer->compatible_engines.empty())
      facts.engine_name = offer->compatible_engines.front();
  }
  if (facts.engine_name) {
    if (const catalog::Offer* engine = platform_engine(records.installed, *facts.engine_name))
      facts.engine = *engine;
    // An asked or stored engine can lie outside the model's list, so the pair is checked whichever
    // way the name was found.
    facts.pair_compatible = std::ranges::find(offer->compatible_engines, *facts.engine_name) !=
                            offer->compatible_engines.end();
    // A backend configured for another engine says nothing about this one, so it is left out.
    if (profile != nullptr && profile->engine == *facts.engine_name)
      facts.configured_backend = profile->backend;
  }
  return facts;
}

// The cached discovery for this engine and layout, made again when missing or stale.
boost::asio::awaitable<base::Result<DiscoveryEntry>> discovery(Engines& engines,
                                                               DiscoveryCache& cache,
                                                               const catalog::Offer& engine) {
  const component_storage::Layout layout = KORVEL_CO_TRY(engines.storage->layout());
  // A changed engine file or layout revision changes the key, so an old entry stops matching even
  // within its lifetime.
  const std::string key = engine.id + ":" + engine.sha256 + ":" + std::to_string(layout.revision);
  const auto now = engines.clock.monotonic_now();
  if (cache.entry && cache.entry->key == key &&
      now - cache.entry->computed_at <= discovery_cache_lifetime)
    co_return *cache.entry;

  // Holds the verification failure until the files pass. Failures are cached like device lists, so
  // a broken engine is not probed again on each report within the lifetime.
  DiscoveryOutcome outcome = std::string("ENGINE_VERIFICATION_FAILED");
  if (co_await verify_installed_files(engines, engine)) {
    auto listed = co_await discover_devices(engines, engine);
    if (listed) {
      outcome = std::move(*listed);
    } else {
      outcome = std::string("GPU_DISCOVERY_FAILED");
    }
  }
  // Both times are read after the work: the monotonic one ages the entry, and the wall clock one
  // is shown to the client.
  cache.entry = DiscoveryEntry{std::move(outcome), key, engines.clock.monotonic_now(),
                               base::unix_now(engines.clock)};
  co_return *cache.entry;
}

// The loaded engine's description when it serves this model and engine.
JsonValue resident_for(Engines& engines, std::string_view model,
                       const std::optional<std::string>& engine) {
  // Works on a copy, so the member pointers below stay valid whatever happens to the shared value.
  const JsonValue resident = *engines.resident.lock();
  if (!resident.is_object()) return nullptr;
  const JsonValue* served = base::json::find_member(resident, "model");
  const JsonValue* runs = base::json::find_member(resident, "engine");
  if (served == nullptr || !served->is_string() || served->get_ref<const std::string&>() != model)
    return nullptr;
  const bool engine_text = runs != nullptr && runs->is_string();
  // Without an engine name, the resident matches only if it carries no engine text either.
  if (engine ? engine_text && runs->get_ref<const std::string&>() == *engine : !engine_text)
    return resident;
  return nullptr;
}

JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

}  // namespace

// The checks run from the most basic obstacle to the most specific, and the first that applies
// gives the reason. An engine that is both incompatible and not installed is therefore reported as
// incompatible.
JsonValue backend_entry(std::string_view backend, bool compatible, const catalog::Offer* engine,
                        const std::optional<DiscoveryOutcome>& discovery) {
  if (!compatible) return availability_json(backend, "unavailable", "MODEL_ENGINE_INCOMPATIBLE");
  if (engine == nullptr) return availability_json(backend, "unavailable", "ENGINE_NOT_INSTALLED");
  if (!catalog::engine_supports_backend(*engine, backend))
    return availability_json(backend, "unavailable", "ENGINE_BACKEND_UNSUPPORTED");
  if (!discovery) return availability_json(backend, "unknown", "GPU_DISCOVERY_NOT_RUN");
  if (const auto* failure = std::get_if<std::string>(&*discovery))
    return availability_json(backend, "unknown", *failure);
  // The cpu needs no device name, yet it comes after the discovery checks: a failed discovery
  // makes it "unknown" as well.
  if (backend == "cpu") return availability_json(backend, "available", "NATIVE_RUNTIME_AVAILABLE");
  const std::string_view prefix = backend == "cuda" ? "CUDA" : "Vulkan";
  std::vector<std::string> devices;
  // From CUDA0 and Vulkan0, "cuda" keeps CUDA0 and "vulkan" keeps Vulkan0.
  for (const std::string& name : std::get<std::vector<std::string>>(*discovery)) {
    if (name.starts_with(prefix)) devices.push_back(name);
  }
  if (devices.empty()) return availability_json(backend, "unavailable", "NO_RUNTIME_DEVICE");
  return availability_json(backend, "available", "NATIVE_DEVICE_DISCOVERED", std::move(devices));
}

boost::asio::awaitable<base::Result<JsonValue>> backends_report(
    Engines& engines, core_state::CoreLock& core_lock, std::string_view model,
    const std::optional<std::string>& engine) {
  if (engine && !core::is_valid_identifier(*engine)) co_return base::fail("INVALID_ENGINE", 400);

  DiscoveryCache& cache = engines.discovery;
  // Held until the report ends, so reports run one at a time and a waiting one can use the entry
  // the previous one made. Taking it before the records are read keeps the facts from ageing
  // during the wait.
  const auto held = co_await cache.lock.lock();
  ReportFacts facts;
  {
    auto records = core_lock.read();
    facts = KORVEL_CO_TRY(read_facts(*records, model, engine));
  }

  std::optional<DiscoveryEntry> found;
  // An engine that is missing or does not fit the model is not probed; `found` then stays empty.
  if (facts.engine && facts.pair_compatible != false) {
    KORVEL_CO_TRY_AWAIT(found, co_await discovery(engines, cache, *facts.engine));
  }

  const bool compatible = facts.pair_compatible != false;
  const catalog::Offer* installed = facts.engine ? &*facts.engine : nullptr;
  std::optional<DiscoveryOutcome> outcome;
  if (found) outcome = found->outcome;
  JsonValue backends = JsonValue::array();
  for (const std::string_view backend : {"cpu", "cuda", "vulkan"})
    backends.push_back(backend_entry(backend, compatible, installed, outcome));

  JsonValue answer = JsonValue::object();
  answer["model"] = model;
  answer["engine"] = optional_text(facts.engine_name);
  answer["engine_sha256"] = facts.engine ? JsonValue(facts.engine->sha256) : JsonValue(nullptr);
  answer["pair_compatible"] =
      facts.pair_compatible ? JsonValue(*facts.pair_compatible) : JsonValue(nullptr);
  answer["configured_backend"] = optional_text(facts.configured_backend);
  answer["backends"] = std::move(backends);
  // With a cached discovery this is the time of that discovery, not of the request.
  answer["checked_at"] = found ? found->checked_at : base::unix_now(engines.clock);
  answer["discovery_loads_model"] = false;
  answer["discovery_proves_inference"] = false;
  answer["resident"] = resident_for(engines, model, facts.engine_name);
  co_return answer;
}

}  // namespace korvel::server::engine
