// The closed word sets of job records: the trust of a request's declared application, the
// category of a request, the status of a job, and the priority, kind and request format
// names (records keep those three as text; admission checks them against these). Members are
// numbered from 0 in declaration order; each is read from its spelling (or {"spelling": null}) and
// written as its spelling. Plain values.
#pragma once

#include <array>
#include <cstdint>

#include "korvel/base/json/record.hpp"
#include "korvel/core/chat_request.hpp"

namespace korvel::server::jobs {

// Shared with the request rules, which derive them.
using Trust = core::ApplicationVerification;
using Category = core::Category;

enum class JobStatus : std::uint8_t { queued, loading, running, completed, failed, cancelled };

enum class JobPriority : std::uint8_t { interactive, background };

// "test" and "calibration" need the scope "configure" too; "calibration" is not admitted as a
// job (calibrations run as operations).
enum class JobKind : std::uint8_t { inference, count, test, calibration };

// The format of a submitted request; "responses_input_tokens" only with the kind "count".
enum class JobApi : std::uint8_t { chat_completions, responses, responses_input_tokens };

// Queued, loading and running jobs are active; the other three states are final.
constexpr bool is_active(JobStatus status) {
  return status == JobStatus::queued || status == JobStatus::loading ||
         status == JobStatus::running;
}

// A loading or running job holds the engine: nothing may stop it under the job.
constexpr bool holds_engine(JobStatus status) {
  return status == JobStatus::loading || status == JobStatus::running;
}

}  // namespace korvel::server::jobs

template <>
struct korvel::base::json::Enum<korvel::server::jobs::JobStatus> {
  static constexpr std::array spellings{"queued",    "loading", "running",
                                        "completed", "failed",  "cancelled"};
};

template <>
struct korvel::base::json::Enum<korvel::server::jobs::JobPriority> {
  static constexpr std::array spellings{"interactive", "background"};
};

template <>
struct korvel::base::json::Enum<korvel::server::jobs::JobKind> {
  static constexpr std::array spellings{"inference", "count", "test", "calibration"};
};

template <>
struct korvel::base::json::Enum<korvel::server::jobs::JobApi> {
  static constexpr std::array spellings{"chat_completions", "responses", "responses_input_tokens"};
};
