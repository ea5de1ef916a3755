#include "korvel/server/admin/engine_unload.hpp"

#include "korvel/server/engine/processes.hpp"
#include "korvel/server/jobs/queue.hpp"

namespace korvel::server::admin {

using base::json::JsonValue;

boost::asio::awaitable<base::Result<JsonValue>> unload(const AdminCall& call) {
  const state::AppState& state = call.parts;
  const bool busy = jobs::engine_busy(state->jobs.lock().jobs());
  if (busy) co_return base::fail("ENGINE_BUSY", 409);

  // The slot is taken as the job runner takes it, so the stop can never fall between the
  // runner's start of an engine and its use: a job picked meanwhile runs first, and the stop
  // comes after it.
  {
    auto slot = co_await state->engines.slot.lock();
    KORVEL_CO_CHECK(co_await engine::stop_engine(*slot, state->engines));
  }
  JsonValue answer = JsonValue::object();
  answer["unloaded"] = true;
  co_return answer;
}

}  // namespace korvel::server::admin
