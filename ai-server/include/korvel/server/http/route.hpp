// The one way a route of the server is written.
//
// A handler is a plain function of the request's `RouteCall<Parts>` (and, for routes with a
// JSON body, of the body's record) that returns its answer or an error: `base::Result` of a
// `Response`, or of a `JsonValue` for a 200 JSON answer, either directly or as an awaitable.
// `route_handler` turns it into the router's handler: it takes the caller the request guard
// placed on the request, reads and parses the body where the handler takes one, then checks
// the route's scope, then calls the handler and renders its error with `api_error_response`.
// That order is the order of refusals every route keeps: a malformed body is refused before
// the caller's rights are looked at. Routes whose scope depends on the request declare
// `handler_checks_scope` and check it themselves.
//
// `Parts` is what the handler's module works on (its own handle, such as the job queue), so a
// module's routes include nothing above it. The returned handler holds a copy of the parts
// and is shared read-only by every connection of a listener; handlers may run on many
// threads at once.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/http/json_body.hpp"
#include "korvel/server/http/request_facts.hpp"

namespace korvel::server::http {

// The path parameter `name` of `request` (percent-decoded by the router; empty when the
// pattern has none).
const std::string& path_param(const base::http::Request& request, std::string_view name);

// What one handler sees of its request: its module's parts, the request, the caller and the
// settings and security as the front read them for this request.
template <class Parts>
struct RouteCall {
  const Parts& parts;
  base::http::Request& request;
  const Auth& caller;
  const core_state::Snapshot& records;

  const std::string& param(std::string_view name) const { return path_param(request, name); }
};

// Who may call a route: nobody is checked (`public_route`), the handler checks for itself
// (`handler_checks_scope`), or the scope the caller must hold.
struct RouteScope {
  std::optional<std::string_view> scope;
  bool handler_checks = false;
};
inline constexpr RouteScope public_route{};
inline constexpr RouteScope handler_checks_scope{std::nullopt, true};
constexpr RouteScope scope(std::string_view name) {
  return RouteScope{name};
}

namespace detail {

template <class R>
struct Awaited {
  using type = R;
  static constexpr bool awaitable = false;
};
template <class R>
struct Awaited<boost::asio::awaitable<R>> {
  using type = R;
  static constexpr bool awaitable = true;
};

template <class F>
struct HandlerShape;
template <class R, class P>
struct HandlerShape<R (*)(const RouteCall<P>&)> {
  using Parts = P;
  using Body = void;
  using Returned = R;
};
template <class R, class P, class B>
struct HandlerShape<R (*)(const RouteCall<P>&, B)> {
  using Parts = P;
  using Body = std::remove_cvref_t<B>;
  using Returned = R;
};

inline base::http::Response to_response(base::http::Response response) {
  return response;
}
inline base::http::Response to_response(const base::json::JsonValue& body) {
  return json_ok(body);
}

template <class R>
ApiResult to_api_result(R result) {
  if (!result) return std::unexpected(std::move(result).error());
  return to_response(std::move(*result));
}

base::Result<void> check_route_scope(const Auth& caller, const core_state::Snapshot& records,
                                     RouteScope access);

// Takes its arguments by value: the frame must not refer to the router's copy of them.
template <class Parts, class F>
boost::asio::awaitable<base::http::Response> serve_route(Parts parts, RouteScope access, F handler,
                                                         base::http::Request& request) {
  const base::Result<Auth> caller = auth_extractor(request);
  if (!caller) co_return api_error_response(caller.error());
  const std::shared_ptr<const core_state::Snapshot> records = front_snapshot(request);
  if (!records) co_return api_error_response(base::Error{"AUTH_MISSING", 500});
  const RouteCall<Parts> call{parts, request, *caller, *records};
  using Shape = HandlerShape<F>;
  using Body = typename Shape::Body;
  constexpr bool awaited = Awaited<typename Shape::Returned>::awaitable;
  if constexpr (std::is_void_v<Body>) {
    if (auto allowed = check_route_scope(*caller, *records, access); !allowed)
      co_return api_error_response(allowed.error());
    if constexpr (awaited) {
      co_return render(to_api_result(co_await handler(call)));
    } else {
      co_return render(to_api_result(handler(call)));
    }
  } else {
    auto body = co_await read_json_body<Body>(request);
    if (!body) co_return api_error_response(body.error());
    if (auto allowed = check_route_scope(*caller, *records, access); !allowed)
      co_return api_error_response(allowed.error());
    if constexpr (awaited) {
      co_return render(to_api_result(co_await handler(call, std::move(*body))));
    } else {
      co_return render(to_api_result(handler(call, std::move(*body))));
    }
  }
}

}  // namespace detail

// The router's handler for `handler` under `access`, working on `parts`.
template <class F>
base::http::Handler route_handler(typename detail::HandlerShape<F>::Parts parts, RouteScope access,
                                  F handler) {
  static_assert(std::is_pointer_v<F>, "a route handler is a plain function");
  return [parts = std::move(parts), access, handler](base::http::Request& request) {
    return detail::serve_route(parts, access, handler, request);
  };
}

}  // namespace korvel::server::http
