// The start of a long-running server operation (an installation, a calibration): admitted
// into the operation journal before its request is sent, so that a start whose outcome is
// never learnt (a crash, a lost connection) still shows, and blocks a second start of the
// same thing on the same server until the user resolves it.
//
// Threads: takes the backend's journal lock (FIFO) and holds it across the start request;
// released on every path. Any thread.
//
// Codes: OPERATION_LIMIT (16 active entries, or a full journal with nothing finished to
// drop), OPERATION_ADMISSION_UNKNOWN, and the journal's codes. A failed start request is no
// error: it is recorded in the entry, which is returned.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/backend.hpp"

namespace korvel::chat::management {

struct OperationStart {
  std::string kind;    // "install" or "calibration"
  std::string target;  // the offer id or the model id
  std::string path;    // the start route
  base::json::JsonValue body;
  bool admin = false;
};

// The final journal entry in the form of operation_to_json.
boost::asio::awaitable<Result<base::json::JsonValue>> track_operation(
    std::shared_ptr<application::Backend> backend, application::SharedConnection connection,
    OperationStart start);

}  // namespace korvel::chat::management
