// The actions on journal entries: list the journal, follow an entry on its server, ask the
// server to cancel it, forget a finished one, and bind an entry to the connection chosen
// now. All but the listing hold the backend's journal lock for their whole run, server
// request included; the listing reads without it. Any thread.
//
// Codes: UNKNOWN_OPERATION_REFERENCE, OPERATION_CONNECTION_REQUIRED,
// OPERATION_ADMISSION_UNKNOWN (an entry the server never named), INVALID_OPERATION_JOURNAL
// (an entry whose operation id is not a UUID), UNKNOWN_OPERATION (not in the server's list),
// OPERATION_STILL_ACTIVE; the journal's, the connection choice's and the transport's codes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/backend.hpp"
#include "korvel/chat/management/operation_journal.hpp"

namespace korvel::chat::management {

// Every record of the journal in order, in the form of operation_to_json.
Result<base::json::JsonValue> journal_listing(application::Backend& backend);

// "track", "cancel_operation", "forget_operation" or "resume_operation" for the request's
// "reference" (a member of the request, not of its "args").
boost::asio::awaitable<Result<base::json::JsonValue>> run_operation_action(
    std::shared_ptr<application::Backend> backend, std::string action,
    base::json::JsonValue request);

// The current connection when it has the entry's id and origin, else the one the entry was
// started or resumed on in this run of the program.
Result<application::SharedConnection> connection_for_operation(application::Backend& backend,
                                                               const Operation& operation);

// The first object of the array whose "id" is the string `id`.
const base::json::JsonValue* find_object_by_id(const base::json::JsonValue* array,
                                               std::string_view id);

// The text when it is "failed", "completed", "cancelled" or "running".
std::optional<std::string> known_operation_status(const std::optional<std::string>& status);

}  // namespace korvel::chat::management
