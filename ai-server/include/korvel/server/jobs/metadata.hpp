// The stored record of a job (`Metadata`, one element of `jobs.json`) with what it nests:
// the facts of the engine that ran it (`Execution`) and where the request came from
// (`Provenance`). All three are open: keys they do not know are skipped on reading and gone
// after the next write. The readers check types, widths, spellings and presence only; the
// job code gives the values their meaning. Plain values: copies are independent; the
// functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/server/jobs/enums.hpp"
#include "korvel/server/targets/execution.hpp"

namespace korvel::server::jobs {

// The origin of a request as kept with its job (`client_metadata` of `Metadata`).
using Provenance = core::Provenance;

// What actually ran a job, recorded once the engine was loaded (targets/execution.hpp).
using Execution = targets::Execution;

// One job as stored. Times are Unix seconds. `priority` and `kind` stay texts: the reader
// takes any text and admission decides which it accepts.
struct Metadata {
  // Written only when present.
  std::optional<std::string> submission_fingerprint;
  std::optional<base::json::JsonValue> qualification;  // never a JSON null
  std::optional<Provenance> client_metadata;
  std::optional<std::uint32_t> admission_context;
  std::optional<std::string> admission_model_fingerprint;
  std::optional<Execution> execution;
  // Always written; the optional ones as null when absent.
  std::string id;
  std::string owner;
  std::string fingerprint;
  std::optional<std::string> idempotency;
  std::string receipt_hash;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> completed_at;
  JobStatus status = JobStatus::queued;
  std::optional<std::string> error;
  std::optional<std::string> result_unavailable;
  std::string model;
  std::string engine;
  std::uint64_t profile_revision = 0;
  std::string priority;
  std::string kind;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// `jobs.json` held in memory: a JSON array of `Metadata`, in table order. One bad element
// refuses the whole document.
base::json::JsonResult<std::vector<Metadata>> parse_jobs_json(std::string_view bytes);

// The record as a value, with the keys and omissions of its stored form (job answers).
base::json::JsonValue job_record_to_value(const Metadata& job);

}  // namespace korvel::server::jobs

template <>
struct korvel::base::json::Record<korvel::server::jobs::Metadata> {
  using M = korvel::server::jobs::Metadata;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      optional_defaulted("submission_fingerprint", &M::submission_fingerprint, omit_when_absent),
      optional_defaulted("qualification", &M::qualification, omit_when_absent),
      optional_defaulted("client_metadata", &M::client_metadata, omit_when_absent),
      optional_defaulted("admission_context", &M::admission_context, omit_when_absent),
      optional_defaulted("admission_model_fingerprint", &M::admission_model_fingerprint,
                         omit_when_absent),
      optional_defaulted("execution", &M::execution, omit_when_absent), required("id", &M::id),
      required("owner", &M::owner), required("fingerprint", &M::fingerprint),
      optional("idempotency", &M::idempotency), required("receipt_hash", &M::receipt_hash),
      required("created_at", &M::created_at), optional("started_at", &M::started_at),
      optional("completed_at", &M::completed_at), required("status", &M::status),
      optional("error", &M::error), optional("result_unavailable", &M::result_unavailable),
      required("model", &M::model), required("engine", &M::engine),
      required("profile_revision", &M::profile_revision), required("priority", &M::priority),
      required("kind", &M::kind));
};
