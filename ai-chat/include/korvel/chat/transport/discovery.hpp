// Discovery of a server: its capabilities document, its models and what each can do, in one
// record the application keeps ({"capabilities", "models", "connected", "connection_id"}).
// Stateless; any task.
//
// Codes: SERVER_INCOMPATIBLE ("/v1/models" without a "data" array of items with a string
// "id"), DISCOVERY_TOO_LARGE (over 10000 models), MODEL_NOT_AVAILABLE, MODEL_NOT_READY, and
// those of send_bounded_request.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/transport/live_connection.hpp"

namespace korvel::chat::transport {

inline constexpr std::size_t kMaxDiscoveredModels = 10000;

boost::asio::awaitable<Result<base::json::JsonValue>> discover_server(
    std::shared_ptr<LiveConnection> live);

// The record from the answers of the three requests (`capabilities` null for a 404,
// `inference_models` null when not asked).
Result<base::json::JsonValue> discovery_record(base::json::JsonValue capabilities,
                                               const base::json::JsonValue* inference_models,
                                               const base::json::JsonValue& models,
                                               std::string_view connection_id);

// The model's item of the record; MODEL_NOT_READY when its "can_submit" is false.
Result<base::json::JsonValue> check_model_ready(const base::json::JsonValue& record,
                                                std::string_view model_id);

}  // namespace korvel::chat::transport
