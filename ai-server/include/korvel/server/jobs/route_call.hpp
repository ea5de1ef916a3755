// What a job route's handler works on: the job queue, which keeps the server's parts alive.
#pragma once

#include <memory>

#include "korvel/server/http/route.hpp"
#include "korvel/server/jobs/queue.hpp"

namespace korvel::server::jobs {

using JobsCall = http::RouteCall<std::shared_ptr<JobQueue>>;

}  // namespace korvel::server::jobs
