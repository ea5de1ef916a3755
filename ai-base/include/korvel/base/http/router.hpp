// A router from (method, path pattern) to handlers.
//
// Patterns are made of '/'-separated segments: a literal matches itself exactly
// (case-sensitive), `{name}` matches one non-empty segment, and a final `{*name}` matches the
// rest of the path (at least one character, slashes included). A trailing slash is
// significant and the query plays no part. Parameters reach the handler percent-decoded in
// Request::params(); one that is malformed or not UTF-8 once decoded is answered 400. A GET
// route also answers HEAD (the connection drops the body). A path that matches with another
// method is answered 405 with `allow`; a path that matches nothing goes to the fallback.
// Where several patterns match, literal segments win over `{name}`, which wins over `{*name}`.
// A method route may carry its own body limit, which the request then has (body_limit())
// before its handler runs; without one the request keeps the limit its server gave it.
//
// Built by one thread, then shared read-only: `handle` may run on many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"

namespace korvel::base::http {

class Router {
 public:
  // `fallback` answers paths no route matches; `method_not_allowed` makes the 405 answer,
  // whose status and `allow` header the router then sets.
  Router(Handler fallback, std::function<Response()> method_not_allowed);
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Error{"INVALID_ROUTE"} for a malformed pattern, Error{"DUPLICATE_ROUTE"} when the method
  // is already routed for the same path shape. A HEAD request served by a GET route has the
  // GET route's body limit.
  Result<void> add(beast_http::verb method, std::string_view pattern, Handler handler,
                   std::optional<std::uint64_t> body_limit = std::nullopt);

  boost::asio::awaitable<Response> handle(Request& request) const;

 private:
  struct Route;
  std::vector<Route> routes_;
  Handler fallback_;
  std::function<Response()> method_not_allowed_;
};

// The router as one handler for serve_loop.
Handler router_handler(std::shared_ptr<const Router> router);

}  // namespace korvel::base::http
