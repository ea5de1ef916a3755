// The checks the management actions share: the shape of a server reply by action name, and
// the readers of action arguments. Pure; any thread.
//
// Codes: SERVER_INCOMPATIBLE (a reply of the wrong shape), INVALID_ACTION (arguments not an
// object, a member missing or not a string), INVALID_COMPONENT_ID (an id that breaks the
// component-id rule). None carries a status.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/store/error.hpp"

namespace korvel::chat::management {

inline constexpr std::size_t kMaxComponentIdBytes = 160;
inline constexpr std::size_t kMaxOffers = 10000;
inline constexpr std::size_t kMaxBackends = 16;
inline constexpr std::size_t kMaxBackendDevices = 256;

// The reply unchanged when it is an object that keeps the rules of `action` ("health",
// "settings", "profile", "backends", "catalog", "refresh_catalog", "installed"; other names
// need only an object).
Result<base::json::JsonValue> check_management_reply(std::string_view action,
                                                     base::json::JsonValue reply);

// The string member `name` of `args`, exactly as given.
Result<std::string> read_text_argument(const base::json::JsonValue& args, std::string_view name);

// The member as a component id: 1 to 160 bytes of A-Z a-z 0-9 "." "_" "-", not "." or "..".
Result<std::string> read_component_id(const base::json::JsonValue& args, std::string_view name);
bool is_component_id(std::string_view text);

}  // namespace korvel::chat::management
