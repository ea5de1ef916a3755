/*
 * Finds by trial how many layers of a model an engine can put on one GPU device.
 * calibration_target checks the request and builds the target; run_calibration then races the
 * whole run against a time limit while holding the engine slot. Inside, the free memory is
 * measured, a device is picked, and search_layers halves the range of layer counts. Each candidate
 * means a fresh engine start, one tiny request and a look at the engine's log, which
 * map_calibration_outcome turns into "fits", "does not fit" or an error that ends the search.
 */
#include "korvel/server/engine/calibration.hpp"
#include "korvel/server/targets/resolution.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/platform/hardware/nvidia_smi.hpp"
#include "korvel/server/capability_knowledge/engine_body.hpp"
#include "korvel/server/catalog/platform_engine.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "korvel/server/engine/backend_selection.hpp"
#include "korvel/server/engine/device_names.hpp"
#include "korvel/server/engine/exchange.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/targets/identity.hpp"
#include "korvel/server/targets/profile_rules.hpp"

namespace korvel::server::engine {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::json::JsonValue;

// The phase names serve twice: as the operation's progress phase and as the event name in the
// diagnostic log.
constexpr std::string_view calibrating_phase = "calibrating";
constexpr std::string_view verifying_phase = "verifying";

// What one run works with; lives in the task's frame for the whole run.
struct CalibrationRun {
  Engines& engines;
  core_state::OperationSink& operation;
  // calibration_run fills in the device once it is known; the layer counts under test go into
  // copies, not in here.
  targets::ExecutionTarget target;
  // Belongs to the slot that run_calibration holds, so it must not be used after that is released.
  EngineSlot* slot = nullptr;
  // An empty map means the measurement failed; only the engine's own out-of-memory messages can
  // then show pressure.
  std::map<std::string, std::uint64_t> free_memory;  // by canonical PCI address
};

// Ends once the operation is gone or its cancellation was asked for, looking every 100 ms.
asio::awaitable<void> operation_cancelled(const CalibrationRun& run) {
  for (;;) {
    co_await run.engines.clock.sleep_for(calibration_cancel_tick);
    if (run.operation.cancel_requested()) co_return;
  }
}

// `work`, unless the server stops or the operation is cancelled first; the loser is dropped.
template <class T>
asio::awaitable<base::Result<T>> watched(const CalibrationRun& run,
                                         asio::awaitable<base::Result<T>> work) {
  const auto stop = run.engines.stopping;
  // The index follows the order of the operands: 0 for the work, 1 for the server stop, 2 for the
  // cancellation. A Result that holds an error is still a normal completion, so failed work wins
  // the race just as successful work does.
  auto won = co_await (std::move(work) || stop.wait() || operation_cancelled(run));
  switch (won.index()) {
    case 0:
      co_return std::move(std::get<0>(won));
    case 1:
      co_return base::fail("SERVER_STOPPING", 503);
    default:
      co_return base::fail("OPERATION_CANCELLED", 409);
  }
}

// The write runs on the blocking pool to keep file access off the coroutine's thread. The lambda
// may capture by reference because this frame waits for it to end.
asio::awaitable<void> write_log(Engines& engines, std::string_view event,
                                const targets::ExecutionTarget& target,
                                const std::optional<std::string>& code) {
  try {
    co_await base::run_blocking(base::blocking_pool(), [&] {
      storage::write_diagnostic_log(engines.diagnostics, event, target.model.id, target.engine.id,
                                    code);
    });
  } catch (const std::exception&) {
    // The log is best effort; the run's outcome does not depend on it.
  }
}

// One token at temperature 0 keeps the request short. The wording of the reply is not examined,
// only the shape of the answer.
JsonValue test_request_body(const targets::ExecutionTarget& target) {
  JsonValue message = JsonValue::object();
  message["role"] = "user";
  message["content"] = "Reply OK.";
  JsonValue body = JsonValue::object();
  body["model"] = target.model.id;
  body["messages"] = JsonValue::array({std::move(message)});
  body["max_tokens"] = 1;
  body["temperature"] = 0;
  return body;
}

JsonValue device_value(const targets::Profile& profile) {
  return profile.device ? JsonValue(*profile.device) : JsonValue(nullptr);
}

// {<count_key>: layers, backend, device, context}: what a run tries and what it found.
JsonValue layers_on_device(const targets::Profile& profile, const char* count_key,
                           std::uint32_t layers) {
  JsonValue out = JsonValue::object();
  out[count_key] = layers;
  out["backend"] = profile.backend;
  out["device"] = device_value(profile);
  out["context"] = profile.context;
  return out;
}

JsonValue progress_json(const targets::Profile& profile, std::uint32_t candidate) {
  return layers_on_device(profile, "candidate", candidate);
}

JsonValue result_json(const targets::Profile& profile, std::uint32_t layers) {
  JsonValue result = layers_on_device(profile, "gpu_layers", layers);
  // Marks the count as a proposal: the run returns it and stores it in no profile.
  result["applies_to"] = "draft_only";
  return result;
}

// What a calibration's test request tells its operation's sink: "loading" while the engine
// starts.
class CalibrationSink final : public ExchangeSink {
 public:
  explicit CalibrationSink(const CalibrationRun& run) : run_(run) {}

  // Keeps what show_phase returns, so that loaded() can hand it back when the engine is up.
  void loading() override { shown_ = run_.operation.show_phase("loading"); }
  void loaded() override {
    // Without a preceding loading() there is nothing to put back, and the shown phase stays as it
    // is.
    if (!shown_) return;
    run_.operation.show_phase(std::move(*shown_));
    shown_.reset();
  }
  void started(const targets::Execution&) override {}
  // Output is accepted and dropped, since the verdict uses the answer that exchange() returns;
  // returning success lets the exchange go on.
  base::Result<void> chunks(std::vector<JsonValue>) override { return {}; }

 private:
  const CalibrationRun& run_;
  std::optional<std::string> shown_;
};

// One engine start with `target` and its test request, judged by the engine's own log.
asio::awaitable<CandidateOutcome> test_candidate(CalibrationRun& run,
                                                 const targets::ExecutionTarget& target) {
  EngineSlot& slot = *run.slot;
  // A running engine would still have its former layer count, so each candidate begins with none.
  KORVEL_CO_CHECK(co_await stop_engine(slot, run.engines));
  // A fresh log keeps the devices, buffers and memory errors of an earlier candidate out of this
  // verdict. It must be in place before the exchange starts the engine.
  slot.log = new_engine_log();
  ExchangeCall call;
  call.target = target;
  call.request = test_request_body(target);
  call.body = capability_knowledge::build_engine_body(target.knowledge, call.request);
  CalibrationSink sink(run);
  // Kept as a Result instead of being unwrapped, because a failed request may be the very sign of
  // too little memory.
  const base::Result<JsonValue> answer =
      co_await exchange(run.engines, slot, std::move(call), sink);

  const std::string device = target.profile.device.value_or("");
  // Proof that the layers went to the wanted device: it is the single device in the log, and at
  // least one layer was offloaded.
  const auto confirmed = [&](const EngineLog& log) {
    return log.devices.size() == 1 && log.last_device == device && log.offloaded_layers != 0;
  };
  if (answer) {
    // The log is filled from the engine's output separately from the answer, so the proof may
    // arrive a little later. A bounded number of looks keeps a silent engine from blocking the
    // run.
    for (int look = 0; look < offload_evidence_looks; ++look) {
      if (slot.log->with(confirmed)) break;
      co_await run.engines.clock.sleep_for(offload_evidence_pause);
    }
  }
  KORVEL_CO_CHECK(co_await stop_engine(slot, run.engines));
  const auto [device_confirmed, memory_pressure] = slot.log->with([&](const EngineLog& log) {
    const bool seen = confirmed(log);
    // An out-of-memory message counts even when the request failed. The sum of the buffers counts
    // only after an answer on the confirmed device, since otherwise it might describe an
    // incomplete start or another device.
    const bool pressure = log.out_of_memory ||
                          (answer && seen && device_memory_exceeded(log, device, run.free_memory));
    return std::pair{seen, pressure};
  });
  co_return map_calibration_outcome(answer, device_confirmed, memory_pressure);
}

asio::awaitable<CandidateOutcome> evaluate_candidate(CalibrationRun& run, std::string_view phase,
                                                     std::uint32_t candidate,
                                                     std::uint64_t attempt) {
  // A refused progress update ends the search here, before an engine is started.
  KORVEL_CO_TRY(run.operation.progress(phase, attempt));
  run.operation.show_result(progress_json(run.target.profile, candidate));
  targets::ExecutionTarget target = run.target;
  target.profile.gpu_layers = candidate;
  // The layer count sits in two places when detailed GPU settings exist, and both must agree. The
  // else branch can mean vulkan because calibration_target admits only cuda and vulkan.
  if (target.profile.gpu_settings) {
    targets::GpuLayers& layers = target.profile.backend == "cuda"
                                     ? target.profile.gpu_settings->cuda
                                     : target.profile.gpu_settings->vulkan;
    layers = targets::GpuLayers{"custom", candidate};
  }
  // test_candidate refers to the local `target`, which lives in this frame until the race is over.
  CandidateOutcome outcome = co_await watched(run, test_candidate(run, target));
  const std::optional<std::string> code = !outcome                ? outcome.error().code
                                          : *outcome == Fit::fits ? "GPU_VERIFIED"
                                                                  : "GPU_MEMORY_PRESSURE";
  co_await write_log(run.engines, phase, run.target, code);
  co_return outcome;
}

asio::awaitable<base::Result<JsonValue>> calibration_run(CalibrationRun& run) {
  Engines& engines = run.engines;
  // Stopping the engine first keeps its own memory use out of the free memory measured next.
  KORVEL_CO_CHECK(co_await stop_engine(*run.slot, engines));
  try {
    run.free_memory = co_await base::run_blocking(
        base::blocking_pool(), [&] { return platform::nvidia_free_memory_by_pci(engines.clock); });
  } catch (const std::exception&) {
    run.free_memory.clear();
  }
  KORVEL_CO_CHECK(co_await verify_installed_files(engines, run.target.engine));
  KORVEL_CO_TRY_AWAIT(std::vector<std::string> names,
                      co_await watched(run, discover_devices(engines, run.target.engine)));
  const std::string_view prefix = run.target.profile.backend == "cuda" ? "CUDA" : "Vulkan";
  // A device named in the profile must match exactly; without one, the first name with the prefix
  // is taken.
  auto device = next_name_with_prefix(names, prefix, run.target.profile.device);
  if (!device) co_return base::fail("BACKEND_UNAVAILABLE", 503);
  // Fixes the device for the whole run, so that every candidate is judged against the same one.
  run.target.profile.device = std::move(device);

  CalibrationRun* current = &run;
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  EvaluateCandidate evaluate = [current](std::string_view phase, std::uint32_t candidate,
                                         std::uint64_t attempt) {
    return evaluate_candidate(*current, phase, candidate, attempt);
  };
  KORVEL_CO_TRY_AWAIT(const std::uint32_t best, co_await search_layers(evaluate));
  co_return result_json(run.target.profile, best);
}

}  // namespace

CandidateOutcome map_calibration_outcome(const base::Result<JsonValue>& answer,
                                         bool device_confirmed, bool memory_pressure) {
  // Comes before the error codes: an engine that died for lack of memory is a candidate that does
  // not fit, and the search goes on lower. The errors below say nothing about the layer count, so
  // they end the search.
  if (memory_pressure) return Fit::does_not_fit;
  if (!answer) {
    const std::string& code = answer.error().code;
    if (code == "INVALID_RESPONSE" || code == "INVALID_ENGINE_RESPONSE")
      return base::fail("CALIBRATION_RESPONSE_INVALID", 503);
    if (code == "ENGINE_UNAVAILABLE" || code == "ENGINE_REQUEST_REJECTED")
      return base::fail("CALIBRATION_HTTP_FAILED", 503);
    if (code == "ENGINE_START_FAILED" || code == "GPU_DISCOVERY_FAILED")
      return base::fail("CALIBRATION_START_FAILED", 503);
    if (code == "ENGINE_START_TIMEOUT") return base::fail("CALIBRATION_TIMEOUT", 503);
    return base::fail("CALIBRATION_INCONCLUSIVE", 503);
  }
  // A good answer alone is not enough, because the engine could have given it without using the
  // wanted device.
  if (!device_confirmed) return base::fail("CALIBRATION_EVIDENCE_MISSING", 503);
  const JsonValue* choices = base::json::find_member(*answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty() ||
      !choices->front().is_object())
    return base::fail("CALIBRATION_RESPONSE_INVALID", 503);
  return Fit::fits;
}

// Assumes that a count below a fitting one fits too. With an upper limit of 40, a failure at 40
// leads to 1 + (39 - 1) / 2 = 20; if 20 fits, the next is 21 + (39 - 21) / 2 = 30.
asio::awaitable<base::Result<std::uint32_t>> search_layers(const EvaluateCandidate& evaluate) {
  // Counts across all rounds, verifications included, so repeated rounds cannot run without end.
  std::uint64_t attempts = 0;
  std::uint32_t upper = calibration_most_layers;
  for (;;) {
    std::uint32_t lower = 1;
    std::uint32_t best = 0;
    // Starting at the top settles a model that fits whole with one search step and one
    // verification.
    std::uint32_t candidate = upper;
    while (lower <= upper) {
      if (attempts >= calibration_attempt_limit)
        co_return base::fail("CALIBRATION_INCONCLUSIVE", 503);
      ++attempts;
      KORVEL_CO_TRY_AWAIT(const Fit fit, co_await evaluate(calibrating_phase, candidate, attempts));
      if (fit == Fit::fits) {
        best = candidate;
        lower = candidate + 1;
      } else {
        upper = candidate - 1;  // candidates are at least 1
      }
      // The range may be used up here, and the unsigned difference would then wrap; the value is
      // not used in that case.
      candidate = lower + (upper < lower ? 0 : (upper - lower) / 2);
    }
    if (best == 0) co_return base::fail("CALIBRATION_NO_GPU_FIT", 503);
    if (attempts >= calibration_attempt_limit)
      co_return base::fail("CALIBRATION_INCONCLUSIVE", 503);
    ++attempts;
    // The best count must fit a second time before it is returned.
    KORVEL_CO_TRY_AWAIT(const Fit verified, co_await evaluate(verifying_phase, best, attempts));
    if (verified == Fit::fits) co_return best;
    // A failed verification starts a new round below that count. If it was 1, the range is empty,
    // `best` stays 0 and the next round ends with CALIBRATION_NO_GPU_FIT.
    upper = best - 1;
  }
}

base::Result<targets::ExecutionTarget> calibration_target(const core_state::CoreState& records,
                                                          std::string_view model, Request request) {
  KORVEL_TRY(core::as_api_result(targets::validate_profile(request.profile)));
  if (request.backend != "cuda" && request.backend != "vulkan")
    return base::fail("INVALID_BACKEND", 400);
  targets::ExecutionTarget resolved =
      KORVEL_TRY(targets::resolve_model_engine(core_state::inventory(records), model));
  // Refuses a draft based on another revision of the profile than the one now in the records.
  if (request.profile.revision != resolved.profile.revision)
    return base::fail("REVISION_CONFLICT", 409);
  // Refers into resolved.model, so the engine lookup has to come before that model is moved into
  // the target.
  const auto& listed = resolved.model.compatible_engines;
  const auto engine = std::ranges::find_if(records.installed, [&](const catalog::Offer& offer) {
    return offer.id == request.profile.engine && catalog::is_platform_engine(offer) &&
           std::ranges::find(listed, offer.id) != listed.end();
  });
  if (engine == records.installed.end()) return base::fail("MODEL_ENGINE_INCOMPATIBLE", 400);
  if (!catalog::engine_supports_backend(*engine, request.backend))
    return base::fail("BACKEND_UNAVAILABLE", 400);
  const std::uint32_t limit = targets::maximum_context(resolved.model);
  if (request.profile.context > limit) return base::fail("MODEL_ENGINE_INCOMPATIBLE", 400);
  targets::ExecutionTarget target;
  target.knowledge = std::move(resolved.knowledge);
  target.model = std::move(resolved.model);
  target.engine = *engine;
  target.profile = std::move(request.profile);
  target.profile.backend = request.backend;
  // The requested context is only checked against the limit; the run uses this value instead, and
  // both progress and result show it.
  target.profile.context = std::min(limit, calibration_context_cap);
  return target;
}

// Takes the engines, the slot and the hold by value, so they last as long as the coroutine,
// whatever the caller does meanwhile.
asio::awaitable<base::Result<JsonValue>> run_calibration(std::shared_ptr<Engines> engines,
                                                         targets::ExecutionTarget target,
                                                         std::optional<EngineSlotLock::Held> slot,
                                                         core_state::Hold hold,
                                                         core_state::OperationSink& operation) {
  CalibrationRun run{*engines, operation, std::move(target), &**slot, {}};
  (*slot)->calibrating = true;
  // Stands unless the run finishes first; when the time limit wins, this error is the outcome.
  base::Result<JsonValue> outcome = base::fail("CALIBRATION_TIMEOUT", 503);
  {
    auto won = co_await (calibration_run(run) || engines->clock.sleep_for(calibration_time_limit));
    if (won.index() == 0) outcome = std::move(std::get<0>(won));
  }
  (void)co_await stop_engine(**slot, *engines);
  (*slot)->calibrating = false;
  // What the run held goes before the operation reads as ended: a client that sees the end
  // may submit at once.
  slot.reset();
  // From here on run.slot is out of bounds; the log call below reads only run.target.
  hold.release();
  std::optional<std::string> code;
  if (!outcome) code = outcome.error().code;
  co_await write_log(*engines, "calibration_finished", run.target, code);
  co_return outcome;
}

}  // namespace korvel::server::engine
