// The management actions behind the dispatcher, one group per file. Each takes what the
// dispatcher chose: the backend, the connection, the session flag and the arguments.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/backend.hpp"

namespace korvel::chat::management {

using base::json::JsonValue;

struct Action {
  std::shared_ptr<application::Backend> backend;
  application::SharedConnection connection;
  bool admin = false;
  JsonValue args;
  // The request itself, for the members beside "args" ("ticket", "connection_id").
  JsonValue request;
};

using Reply = boost::asio::awaitable<Result<JsonValue>>;

// A request whose reply goes through the shape check of `check_as`.
Reply checked_request(Action action, std::string check_as, boost::beast::http::verb method,
                      std::string path, bool admin, std::optional<JsonValue> body);

// admin_session.cpp
Reply login(Action action);
Reply logout(Action action);
Result<JsonValue> admin_state(const Action& action);

// server_settings.cpp
Reply save_server_settings(Action action);
Reply discovery(Action action);

// models.cpp
Reply preview(Action action);
Reply install(Action action);
Reply remove_model(Action action);

// profiles.cpp
Reply profile(Action action);
Reply save_profile(Action action);
Reply backends(Action action);
Reply calibrate(Action action);
Reply probe(Action action);
Result<JsonValue> stop_probe(const Action& action);

}  // namespace korvel::chat::management
