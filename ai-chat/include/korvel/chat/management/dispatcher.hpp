// The op "management": one request of the management screen read, its connection chosen
// (a tested connection by "ticket", else the current one, whose id "connection_id" must
// name), and the named action run on it. The administrator session lives in the
// connection's session slot and nowhere else.
//
// Threads: each request is one task of the task runtime, any number at once on any
// threads. The actions that change or follow server operations (and those the table marks)
// hold the backend's journal lock, FIFO, across their server requests; it is released when
// the task ends on any path, also when nobody waits for the answer any more. Every other
// lock is a short one of the backend.
//
// Codes made here: INVALID_ACTION, CONNECTION_TEST_EXPIRED, CHAT_CONNECTION_CHANGED,
// INVALID_CREDENTIALS (login: a name or password over 1024 bytes), INVALID_SERVER_RESPONSE
// (login: a token, csrf or expires_at of the wrong form); CONNECTION_REQUIRED, the transport's
// codes and those of the actions are passed on. No code carries a password, token or CSRF
// value.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/backend.hpp"

namespace korvel::chat::management {

// The action's reply, or its error (the front-end sees the error's JSON form).
boost::asio::awaitable<Result<base::json::JsonValue>> dispatch_management_action(
    std::shared_ptr<application::Backend> backend, base::json::JsonValue request);

Result<application::SharedConnection> connection_for_management(
    application::Backend& backend, const base::json::JsonValue& request);

// True when `chosen` is a connection whose id is `id`.
bool connection_has_id(const Result<application::SharedConnection>& chosen, std::string_view id);

}  // namespace korvel::chat::management
