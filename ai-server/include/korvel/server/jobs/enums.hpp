// The closed word sets of job records: the trust of a request's declared application, the
// category of a request, the status of a job and the two priority names (records keep the
// priority as text; admission checks it against these). Members are numbered from 0 in
// declaration order; each is read from its spelling (or {"spelling": null}) and written as
// its spelling. Plain values.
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
