#include "korvel/server/jobs/runner.hpp"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/saturating.hpp"
#include "korvel/server/capability_knowledge/engine_body.hpp"
#include "korvel/server/engine/exchange.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/jobs/memory.hpp"
#include "korvel/server/jobs/scheduling.hpp"

namespace korvel::server::jobs {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::json::JsonValue;
using Steady = std::chrono::steady_clock;

std::uint64_t age(std::uint64_t now, std::uint64_t created_at) {
  return now > created_at ? now - created_at : 0;
}

void log_event(engine::Engines& engines, std::string_view event,
               std::optional<std::string> model = std::nullopt,
               std::optional<std::string> engine = std::nullopt,
               std::optional<std::string> code = std::nullopt) {
  storage::write_diagnostic_log(engines.diagnostics, event, model, engine, code);
}

bool is_true(const JsonValue* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// What the runner makes of the exchange's reports: the job running with its execution facts
// (written while the engine answers, so the tokens do not wait for the disk), the chunks of a
// streamed answer stored in the job a piece at a time (converted by the job's shaping, when it
// has one), and, for a chat stream, the chunks kept for the result.
class RunnerSink final : public engine::ExchangeSink {
 public:
  RunnerSink(std::shared_ptr<JobQueue> queue, asio::any_io_executor executor, const PickedJob& job,
             bool stream)
      : queue_(std::move(queue)), executor_(std::move(executor)), job_(job) {
    if (stream && job.shaping) converter_ = job.shaping->start_stream(job.id);
  }

  void started(const targets::Execution& execution) override {
    std::optional<std::uint64_t> change;
    {
      const auto held = queue_->lock();
      if (Job* job = find_job(held.jobs(), job_.id)) {
        job->metadata.status = JobStatus::running;
        job->metadata.execution = execution;
        change = held.changed(*job);
      }
    }
    // The write goes on beside the engine's answer; the outcome's write covers it in any case,
    // and a failed one stops the server.
    if (change) {
      asio::co_spawn(
          executor_,
          [queue = queue_, number = *change]() -> asio::awaitable<void> {
            (void)co_await queue->stored(number);
          },
          asio::detached);
    }
  }

  base::Result<void> chunks(std::vector<JsonValue> chunks) override {
    // Made shareable before the lock is taken.
    std::vector<StoredEvent> events;
    events.reserve(chunks.size());
    base::Result<void> outcome;
    for (JsonValue& chunk : chunks) {
      if (!converter_) {
        // A chat chunk is stored as its text, and its value moves into the result: no copy.
        const std::uint64_t size = value_size(chunk);
        if (base::saturating_add(stored_, size) > engine::chat_reply_limit) {
          outcome = base::fail("RESULT_TOO_LARGE", 503);
          break;
        }
        stored_ += size;
        events.push_back(StoredEvent::written(base::json::write_json_compact(chunk), size));
        collected_.push_back(std::move(chunk));
        continue;
      }
      auto converted = converter_->chunk(chunk);
      if (!converted) {
        outcome = std::unexpected(std::move(converted).error());
        break;
      }
      std::vector<StoredEvent> stored;
      std::uint64_t size = stored_;
      for (JsonValue& event : *converted) {
        stored.emplace_back(std::move(event));
        size = base::saturating_add(size, stored.back().size());
      }
      if (size > engine::chat_reply_limit) {
        outcome = base::fail("RESULT_TOO_LARGE", 503);
        break;
      }
      stored_ = size;
      events.insert(events.end(), std::make_move_iterator(stored.begin()),
                    std::make_move_iterator(stored.end()));
    }
    if (!events.empty()) {
      const auto held = queue_->lock();
      if (Job* job = find_job(held.jobs(), job_.id)) {
        job->events.insert(job->events.end(), std::make_move_iterator(events.begin()),
                           std::make_move_iterator(events.end()));
        // Streams following the job take the new events now, not at their next poll.
        announce_job_change(*job);
      }
    }
    return outcome;
  }

  // The job's result from the exchange's answer.
  Outcome result(JsonValue answer, bool stream) {
    JsonValue reply = std::move(answer);
    if (stream) {
      if (converter_) {
        reply = KORVEL_TRY(converter_->finish());
      } else {
        reply = JsonValue::object();
        reply["chunks"] = JsonValue(std::move(collected_));
        collected_.clear();
      }
    }
    if (job_.shaping && !is_count(job_.interface)) {
      if (value_size(reply) > engine::chat_reply_limit) return base::fail("RESULT_TOO_LARGE", 503);
      reply = KORVEL_TRY(
          job_.shaping->shape(job_.id, job_.created_at, job_.request, job_.target, reply));
    }
    if (value_size(reply) > engine::chat_reply_limit) return base::fail("RESULT_TOO_LARGE", 503);
    return reply;
  }

 private:
  std::shared_ptr<JobQueue> queue_;
  asio::any_io_executor executor_;
  const PickedJob& job_;
  std::unique_ptr<StreamShaping> converter_;
  JsonValue::array_t collected_;  // a chat stream's chunks, for its result
  std::uint64_t stored_ = 0;
};

// Ends once the job's cancel flag is set. A job gone from the table keeps the run going: its
// outcome is dropped when it is recorded.
asio::awaitable<void> cancel_requested(JobQueue& queue, const std::string& id) {
  for (;;) {
    base::ChangeSignal control;
    std::uint64_t seen = 0;
    {
      const auto held = queue.lock();
      const Job* job = find_job(held.jobs(), id);
      if (job == nullptr) break;
      if (job->cancel_requested) co_return;
      control = job->control;
      seen = control.version();
    }
    co_await control.wait_past(seen);
  }
  co_await queue.clock().sleep_until(Steady::time_point::max());
}

// Ends once a job picked while its admission was still writing it to disk has been taken out
// of the table again, the write having failed; a job that is stored never ends it.
asio::awaitable<void> withdrawn(JobQueue& queue, const PickedJob& job) {
  for (bool pending = job.awaiting_store; pending;) {
    base::ChangeSignal control;
    std::uint64_t seen = 0;
    {
      const auto held = queue.lock();
      Job* found = find_job(held.jobs(), job.id);
      if (found == nullptr) co_return;
      pending = found->awaiting_store;
      control = found->control;
      seen = control.version();
    }
    if (pending) co_await control.wait_past(seen);
  }
  co_await queue.clock().sleep_until(Steady::time_point::max());
}

// The job's outcome: the engine's, or the stop, the deadline, a cancel or the withdrawal of its
// admission that came first. Losing the race drops the engine call where it stands.
asio::awaitable<Outcome> race(const std::shared_ptr<JobQueue>& queue, engine::Engines& engines,
                              engine::EngineSlot& slot, const PickedJob& job,
                              Steady::time_point deadline) {
  const auto stop = queue->shutdown().token();
  auto won = co_await (run_on_engine(queue, engines, slot, job) || stop.wait() ||
                       queue->clock().sleep_until(deadline) || cancel_requested(*queue, job.id) ||
                       withdrawn(*queue, job));
  switch (won.index()) {
    case 0:
      co_return std::move(std::get<0>(won));
    case 1:
      co_return base::fail("SERVER_STOPPING", 503);
    case 2:
      co_return base::fail("REQUEST_TIMEOUT", 503);
    case 3:
      co_return base::fail("REQUEST_CANCELLED", 409);
    default:
      // Its admission answered the failed write; the outcome has no job to land in.
      co_return base::fail("STORAGE_UNAVAILABLE", 500);
  }
}

asio::awaitable<void> run_job(const std::shared_ptr<JobQueue>& queue, engine::Engines& engines,
                              PickedJob job) {
  auto& pool = base::blocking_pool();
  std::uint64_t timeout = 0;
  {
    const auto held = queue->lock();
    timeout = std::min(held.records().settings.request_timeout_seconds, deadline_cap_seconds);
  }
  auto slot = co_await engines.slot.lock();
  // Waiting for the slot does not count; starting the engine does.
  const auto deadline = queue->clock().monotonic_now() + std::chrono::seconds(timeout);
  Outcome outcome = co_await race(queue, engines, *slot, job, deadline);

  std::optional<std::string> code;
  if (!outcome) code = outcome.error().code;
  co_await base::run_blocking(pool, [&] {
    log_event(engines, "request_finished", job.target.model.id, job.target.engine.id, code);
  });
  if (!outcome) {
    // The next job gets a fresh engine, whatever went wrong with this one.
    if (auto stopped = co_await engine::stop_engine(*slot, engines); !stopped)
      queue->shutdown().cancel();
  }
  std::optional<std::uint64_t> change;
  {
    const auto held = queue->lock();
    change = record_job_outcome(held, job.id, std::move(outcome), base::unix_now(queue->clock()),
                                held.records().settings.max_memory_bytes);
  }
  // A failed write stops the server (the queue's policy).
  if (change) (void)co_await queue->stored(*change);
}

// Unloads an engine unused for `idle_timeout_seconds`, unless that is 0 or a job is under way.
asio::awaitable<void> unload_when_idle(JobQueue& queue, engine::Engines& engines) {
  bool busy = false;
  std::uint64_t idle_limit = 0;
  {
    const auto held = queue.lock();
    idle_limit = held.records().settings.idle_timeout_seconds;
    busy = engine_busy(held.jobs());
  }
  auto slot = co_await engines.slot.lock();
  if (idle_limit == 0 || busy || !slot->last_use) co_return;
  const auto now = queue.clock().monotonic_now();
  const auto idle = now > *slot->last_use
                        ? std::chrono::duration_cast<std::chrono::seconds>(now - *slot->last_use)
                        : std::chrono::seconds(0);
  if (static_cast<std::uint64_t>(idle.count()) < idle_limit) co_return;
  co_await base::run_blocking(base::blocking_pool(),
                              [&] { log_event(engines, "engine_idle_unload"); });
  // A failed unload is tried again at the next idle pass.
  co_await engine::stop_engine(*slot, engines);
}

asio::awaitable<void> shut_down(JobQueue& queue, engine::Engines& engines) {
  {
    auto slot = co_await engines.slot.lock();
    co_await engine::stop_engine(*slot, engines);
  }
  std::uint64_t change = 0;
  {
    const auto held = queue.lock();
    const std::uint64_t now = base::unix_now(queue.clock());
    change = held.changed();
    for (Job& job : held.jobs()) {
      if (is_active(job.metadata.status))
        change = finish_job(held, job, base::fail("SERVER_STOPPING", 503), now);
    }
  }
  // Nothing more can be done about a failed write on the way out.
  (void)co_await queue.stored(change);
}

}  // namespace

Pass tidy_and_pick(const TableAccess& table, const core_state::CoreState& records,
                   std::uint64_t now) {
  Pass pass;
  JobTable& jobs = table.jobs();
  const std::size_t before = jobs.size();
  std::erase_if(jobs, [&](const Job& job) {
    return !is_active(job.metadata.status) &&
           age(now, job.metadata.created_at) >= record_retention_seconds;
  });
  if (jobs.size() != before) pass.tidied = table.changed();
  for (Job& job : jobs) {
    if (job.metadata.status == JobStatus::queued &&
        age(now, job.metadata.created_at) >= records.settings.queue_timeout_seconds)
      pass.tidied = finish_job(table, job, base::fail("QUEUE_TIMEOUT", 503), now);
  }
  if (expire_results(table, now, records.settings.result_retention_seconds))
    pass.tidied = table.changed();
  if (records.maintenance || records.storage_busy) return pass;
  const auto index = select_next_job(table.scheduler(), jobs, now);
  if (!index) return pass;
  Job& job = jobs[*index];
  // Admission gives every queued job a target and a request; only a record read back from
  // the file lacks them, and such work did not survive the restart.
  if (!job.target || !job.request) {
    pass.tidied = finish_job(table, job, base::fail("SERVER_RESTARTED", 503), now);
    return pass;
  }
  job.metadata.status = JobStatus::loading;
  job.metadata.started_at = now;
  // Not waited for: the job's next change (running, or its outcome) writes it with it, and a
  // start after a crash marks the job "SERVER_RESTARTED" either way.
  table.changed(job);
  pass.picked =
      PickedJob{job.metadata.id, job.kind,    job.metadata.created_at, *job.target,  *job.request,
                job.interface,   job.shaping, job.awaiting_store,      job.submitter};
  return pass;
}

asio::awaitable<Outcome> run_on_engine(std::shared_ptr<JobQueue> queue, engine::Engines& engines,
                                       engine::EngineSlot& slot, const PickedJob& job) {
  engine::ExchangeCall call;
  call.target = job.target;
  call.request = job.request;
  call.body = capability_knowledge::build_engine_body(job.target.knowledge, job.request);
  call.stream = is_true(base::json::find_member(job.request, "stream"));
  call.count_only = is_count(job.interface);
  call.automatic_context = targets::automatic_context(job.interface);
  const bool stream = call.stream && !call.count_only;
  RunnerSink sink(queue, co_await asio::this_coro::executor, job, stream);
  KORVEL_CO_TRY_AWAIT(JsonValue answer,
                      co_await engine::exchange(engines, slot, std::move(call), sink, job.reader));
  co_return sink.result(std::move(answer), stream);
}

asio::awaitable<void> job_runner_task(std::shared_ptr<JobQueue> queue,
                                      std::shared_ptr<engine::Engines> engines) {
  const auto stop = queue->shutdown().token();
  for (;;) {
    if (stop.is_cancelled()) break;
    Pass pass;
    {
      const auto held = queue->lock();
      pass = tidy_and_pick(held, held.records(), base::unix_now(queue->clock()));
    }
    // A failed write stops the server (the queue's policy); a picked job still runs, and the
    // stop ends its race.
    if (pass.tidied) (void)co_await queue->stored(*pass.tidied);
    if (pass.picked) {
      co_await run_job(queue, *engines, std::move(*pass.picked));
      continue;
    }
    co_await unload_when_idle(*queue, *engines);
    const auto woke = co_await (queue->runner_signal().wait() ||
                                queue->clock().sleep_for(idle_wait) || stop.wait());
    if (woke.index() == 2) break;
  }
  co_await shut_down(*queue, *engines);
}

}  // namespace korvel::server::jobs
