// The update routes' work: GET /api/v1/updates (the pending record beside the updater's
// transaction), GET /api/v1/releases (the offered release and whether the updater could
// apply it), POST /api/v1/updates (start an update of the offered release) and DELETE
// /api/v1/updates/{id} (ask the updater to cancel), also used by the operation route for an
// update operation. The caller has checked the scope; the read routes show an updater
// failure as "unavailable_reason" instead of failing, the others answer it through
// `update_error`.
//
// Coroutines on the caller's runtime; they may run on many threads at once. Starting takes
// the update lock without waiting ("UPDATE_IN_PROGRESS" 409 when held) and keeps it until it
// answers; the apply pass it starts waits for it.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/updates/update_parts.hpp"

namespace korvel::server::updates {

// The body of POST /api/v1/updates: exactly {"offer": version text}.
struct UpdateReference {
  std::string offer;
};

boost::asio::awaitable<base::Result<base::json::JsonValue>> update_status(
    std::shared_ptr<UpdateParts> parts);
boost::asio::awaitable<base::Result<base::json::JsonValue>> release_list(
    std::shared_ptr<UpdateParts> parts);
// {"operation", "transaction"}.
boost::asio::awaitable<base::Result<base::json::JsonValue>> request_update(
    std::shared_ptr<UpdateParts> parts, std::string offer);
// {"accepted": true}; `id` is the update operation's or the transaction's id.
boost::asio::awaitable<base::Result<base::json::JsonValue>> cancel_update(
    std::shared_ptr<UpdateParts> parts, std::string id);

}  // namespace korvel::server::updates

template <>
struct korvel::base::json::Record<korvel::server::updates::UpdateReference> {
  using U = korvel::server::updates::UpdateReference;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(required("offer", &U::offer));
};
