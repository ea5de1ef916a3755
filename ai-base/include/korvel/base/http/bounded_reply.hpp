// Reading the body of an outbound answer under a byte limit: `read_bounded_body` (the bytes)
// and `read_bounded_reply` (one JSON document). The limit is checked before each piece is
// appended, so a peer that sends too much is cut off as soon as it passes the limit, whatever
// the request's own body limit. Used for every answer of an engine, a DNS provider and the
// ACME authority. Stateless; the stream is owned by the calling task.
//
// Errors (the answer's status was accepted by the caller already):
//   "NETWORK_FAILED" 503      the connection broke, or the request's deadline passed, while
//                             the body arrived
//   "RESPONSE_TOO_LARGE" 503  the body would pass `limit` (exactly `limit` bytes are read)
//   "INVALID_RESPONSE" 503    (the JSON form) an empty body, or anything but one document
//                             with white space around it
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/base/json/value.hpp"

namespace korvel::base::http {

boost::asio::awaitable<Result<std::string>> read_bounded_body(ClientStream& response,
                                                              std::uint64_t limit);

boost::asio::awaitable<Result<json::JsonValue>> read_bounded_reply(ClientStream& response,
                                                                   std::uint64_t limit);

}  // namespace korvel::base::http
