// POST /api/v1/models/{id}/calibration: a calibration of the model's profile draft on a GPU
// backend, run as an operation (engine/calibration.hpp). The route checks the request, takes
// the engine slot without waiting, takes the maintenance hold so that no job is admitted or
// started meanwhile, and launches the operation (operations/launcher.hpp), which answers 202
// with its id; the run releases the hold (waking the job runner) when it has given the slot
// back. Route handler; any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/server/admin/route_call.hpp"
#include "korvel/server/engine/calibration_request.hpp"

namespace korvel::server::admin {

// 202 with {"id": operation id}. Errors: those of `engine::calibration_target`, "ENGINE_BUSY"
// 409 while a job loads, runs or waits or the server is in maintenance, those of starting the
// operation.
boost::asio::awaitable<base::Result<base::http::Response>> calibrateGpuLayers(
    const AdminCall& call, engine::Request request);

}  // namespace korvel::server::admin
