// Where models and engines are stored, and moving them: GET /api/v1/component-storage
// (`componentStorage`, scope "read": the layout, the data directory, each installed
// component's folder, whether a move runs and whether an interrupted one awaits recovery);
// POST /api/v1/component-storage/preview (`previewComponentStorage`, "configure": the plan of
// a candidate root with its `plan_token`); PUT /api/v1/component-storage
// (`changeComponentStorage`, "configure": a previewed plan sent back, 202 with a "storage"
// operation while a background task changes or moves); POST
// /api/v1/component-storage/recover (`recoverComponentStorage`, "configure": 202 with a
// "storage" operation that finishes or undoes an interrupted move).
//
// PUT and recover set the storage hold of the core record (under the record change order, in
// the same hold of the main lock that found every check passed), so at most one runs; their
// task clears it at its end, whatever the outcome, and wakes the job runner. Route handlers;
// any number may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"
#include "korvel/server/component_storage/records.hpp"

namespace korvel::server::admin {

base::Result<base::json::JsonValue> componentStorage(const AdminCall& call);
boost::asio::awaitable<base::Result<base::json::JsonValue>> previewComponentStorage(
    const AdminCall& call, component_storage::Preview body);
boost::asio::awaitable<base::Result<base::http::Response>> changeComponentStorage(
    const AdminCall& call, component_storage::Change body);
boost::asio::awaitable<base::Result<base::http::Response>> recoverComponentStorage(
    const AdminCall& call);

}  // namespace korvel::server::admin
