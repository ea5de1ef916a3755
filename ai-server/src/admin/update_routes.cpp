/*
 * Passes the admin update calls on to the updates module. Each handler builds its own set of
 * update parts from the call and moves it into the function it awaits, whose result goes back
 * unchanged, errors included. A request also carries the offer from the body, a cancellation the
 * route's id.
 */
#include "korvel/server/admin/update_routes.hpp"

namespace korvel::server::admin {

boost::asio::awaitable<base::Result<base::json::JsonValue>> updateStatus(const AdminCall& call) {
  auto parts = call.parts.update_parts();
  co_return co_await updates::update_status(std::move(parts));
}

boost::asio::awaitable<base::Result<base::json::JsonValue>> releases(const AdminCall& call) {
  auto parts = call.parts.update_parts();
  co_return co_await updates::release_list(std::move(parts));
}

boost::asio::awaitable<base::Result<base::json::JsonValue>> requestUpdate(
    const AdminCall& call, updates::UpdateReference body) {
  auto parts = call.parts.update_parts();
  co_return co_await updates::request_update(std::move(parts), std::move(body.offer));
}

boost::asio::awaitable<base::Result<base::json::JsonValue>> cancelUpdate(const AdminCall& call) {
  auto parts = call.parts.update_parts();
  std::string id = call.param("id");
  co_return co_await updates::cancel_update(std::move(parts), std::move(id));
}

}  // namespace korvel::server::admin
