// Reading the body of an outbound answer under a byte limit: `read_bounded_body` (the bytes)
// and `read_bounded_reply` (one JSON document). The one reader of a whole answer body in
// memory: the engine, the DNS providers, ACME, the catalog service and the release check all
// read through it, and those with codes of their own map its two failures to them. The limit
// is checked before each piece is appended, so a peer that sends too much is cut off as soon
// as it passes the limit, whatever the request's own body limit. Stateless; the stream is
// owned by the calling task.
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
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/base/json/value.hpp"

namespace korvel::base::http {

// The code of a body that would pass its limit, for callers that map it to their own.
inline constexpr std::string_view kResponseTooLarge = "RESPONSE_TOO_LARGE";

boost::asio::awaitable<Result<std::string>> read_bounded_body(ClientStream& response,
                                                              std::uint64_t limit);

boost::asio::awaitable<Result<json::JsonValue>> read_bounded_reply(ClientStream& response,
                                                                   std::uint64_t limit);

}  // namespace korvel::base::http
