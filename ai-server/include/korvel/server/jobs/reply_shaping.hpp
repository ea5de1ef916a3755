// What an interface makes of the engine's chat answer besides the answer itself: the events a
// streamed chunk becomes and the result of the whole reply (the Responses API's events and
// object). Made by the interface's adapter when the job is submitted and kept with the job;
// a job without one keeps the engine's own chunks and reply. The job module calls it and
// knows nothing of the forms it makes.
//
// A `ReplyShaping` is shared read-only by the job and its run: any thread. A `StreamShaping`
// belongs to the one task that reads the engine's stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/targets/execution_target.hpp"

namespace korvel::server::jobs {

class StreamShaping {
 public:
  virtual ~StreamShaping() = default;
  // The events one parsed engine chunk becomes (possibly none), in order.
  virtual base::Result<std::vector<base::json::JsonValue>> chunk(
      const base::json::JsonValue& chunk) = 0;
  // The whole chat reply the stream amounted to, once its end marker came.
  virtual base::Result<base::json::JsonValue> finish() = 0;
};

class ReplyShaping {
 public:
  virtual ~ReplyShaping() = default;
  // The conversion of one streamed answer of job `job_id`.
  virtual std::unique_ptr<StreamShaping> start_stream(std::string_view job_id) const = 0;
  // The job's result from the engine's whole chat `reply` (or the one a stream amounted to)
  // to the chat `request` the job ran on `target`.
  virtual base::Result<base::json::JsonValue> shape(std::string_view job_id,
                                                    std::uint64_t created_at,
                                                    const base::json::JsonValue& request,
                                                    const targets::ExecutionTarget& target,
                                                    const base::json::JsonValue& reply) const = 0;
};

}  // namespace korvel::server::jobs
