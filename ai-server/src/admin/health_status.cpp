/*
 * Answers a plain health request with a fixed status and the version, and a status request with a
 * full report. The report collects the HTTPS state and the resident state first, then holds the
 * jobs lock while it reads settings, job counts and readiness. Those values therefore describe one
 * moment, while the two collected earlier may be slightly older.
 */
#include "korvel/server/admin/health_status.hpp"
#include "korvel/server/targets/resolution.hpp"

#include <algorithm>

#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/tls/status.hpp"
#include "korvel/server/version.hpp"

namespace korvel::server::admin {

namespace {

using base::json::JsonValue;
using jobs::JobStatus;

}  // namespace

base::Result<JsonValue> health(const AdminCall&) {
  JsonValue body = JsonValue::object();
  body["status"] = "ok";
  body["version"] = program_version();
  return body;
}

base::Result<JsonValue> status(const AdminCall& call) {
  const state::AppState& state = call.parts;
  // Outside the main lock: it may read the HTTPS state's file.
  JsonValue tls = tls::tls_status_json(state->tls_state, state->https.up.load(), state->clock);
  // Copied in a statement of its own, so this lock is released before the jobs lock is taken and
  // the two are not held together.
  JsonValue resident = *state->engines.resident.lock();
  JsonValue body = JsonValue::object();
  {
    const auto held = state->jobs.lock();
    const core_state::CoreState* records = &held.records();
    const auto& settings = records->settings;
    body["name"] = settings.name;
    body["version"] = program_version();
    body["platform"] = "linux";
    body["architecture"] = "x86_64";
    body["access"] = settings.access == core::Access::local ? "local" : "network";
    body["port"] = settings.port;
    body["default_model"] =
        settings.default_model ? JsonValue(*settings.default_model) : JsonValue(nullptr);
    body["resident"] = std::move(resident);
    bool engine_busy = false;
    std::uint64_t queue = 0;
    std::uint64_t queued = 0;
    for (const auto& entry : held.jobs()) {
      const jobs::Metadata& job = entry.metadata;
      const bool active = jobs::holds_engine(job.status);
      engine_busy = engine_busy || active;
      // A job that holds the engine counts in "queue" but not in "queued_requests": one such job
      // and two queued ones give 3 and 2, with "engine_busy" true.
      if (active || job.status == JobStatus::queued) ++queue;
      if (job.status == JobStatus::queued) ++queued;
    }
    body["engine_busy"] = engine_busy;
    body["maintenance"] = records->maintenance;
    body["component_storage_busy"] = records->storage_busy;
    body["queue"] = queue;
    body["queued_requests"] = queued;
    // One installed model whose engine resolves is enough. Offers of other kinds and models
    // without a resolvable engine do not count, so an empty list gives false.
    body["inference_ready"] = std::ranges::any_of(records->installed, [&](const auto& offer) {
      return offer.kind == catalog::OfferKind::model &&
             targets::resolve_model_engine(core_state::inventory(*records), offer.id).has_value();
    });
    body["restart_required"] = false;
    body["tls"] = std::move(tls);
    // Tells only whether a hash is stored; the hash itself stays out of the answer.
    body["admin_password_enabled"] = records->security.password_hash.has_value();
    body["require_client_keys"] = settings.require_client_keys;
  }
  return body;
}

}  // namespace korvel::server::admin
