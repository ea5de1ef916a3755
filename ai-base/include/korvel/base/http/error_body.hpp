// The JSON error body of every HTTP failure answer: the server's handlers and the server core's
// own refusals (malformed requests, a full body memory) render errors the same way. Pure
// function; any thread may call it.
#pragma once

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"

namespace korvel::base::http {

// The error's status, content-type "application/json" and
// {"error":{"code":C,"message":C,"type":T}}, T being "rate_limit_error" for 429,
// "invalid_request_error" for other 4xx and "server_error" otherwise.
Response error_response(const Error& error);

}  // namespace korvel::base::http
