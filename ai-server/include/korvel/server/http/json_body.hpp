// Reading a handler's JSON request body into its record with the strict reader, within the
// server's body limit. What a refused body answers: "BODY_TOO_LARGE" 413 past the limit,
// "INVALID_REQUEST" 400 for text that is not one JSON value, "INVALID_REQUEST" 422 for JSON
// that does not fit the record. Runs on the request's own task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::http {

// The answer error of a refused body text.
base::Error invalid_body_error(const base::json::Failure& failure);

template <class T>
boost::asio::awaitable<base::Result<T>> read_json_body(base::http::Request& request) {
  auto read = co_await request.read_body();
  if (!read) co_return std::unexpected(read.error());
  auto parsed = base::json::read_json_bytes<T>(request.body());
  if (!parsed) co_return std::unexpected(invalid_body_error(parsed.error()));
  co_return std::move(*parsed);
}

}  // namespace korvel::server::http
