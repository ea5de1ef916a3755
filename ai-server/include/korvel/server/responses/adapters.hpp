// The Responses API's side of admission: the adapters that turn a Responses request, and a
// count of its input tokens, into the chat request a job runs with its interface
// (`interface_adapters`, set into the job queue at start-up), and the reply shaping that
// makes a job's answer a Responses object and its stream Responses events.
//
// The adapters translate the request (translation.hpp): they read attached files, so they
// block; the job queue calls them from admission on the blocking pool. The shaping is shared
// by the job and its run; any thread.
#pragma once

#include <memory>

#include "korvel/server/jobs/reply_shaping.hpp"
#include "korvel/server/jobs/submission.hpp"
#include "korvel/server/responses/context.hpp"
#include "korvel/server/targets/interface.hpp"

namespace korvel::server::responses {

// The adapters over `api`, which must outlive the job queue's use of them.
jobs::InterfaceAdapters interface_adapters(const ResponsesApi& api);

// The shaping of a Responses job's answer, for the facts of its translation.
std::shared_ptr<const jobs::ReplyShaping> reply_shaping(const ResponsesApi& api,
                                                        targets::ResponsesFacts facts);

}  // namespace korvel::server::responses
