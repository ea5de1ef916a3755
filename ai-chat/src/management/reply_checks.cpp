/*
 * Judges the shape of server replies by action name and reads checked text arguments out of
 * requests. check_management_reply gives back an accepted reply unchanged and turns any mismatch
 * into one error code, so the pages can rely on the members tested here. The argument readers
 * build on each other: read_component_id adds the id rules to what read_text_argument accepts.
 */
#include "korvel/chat/management/reply_checks.hpp"

#include <initializer_list>

namespace korvel::chat::management {

namespace json = base::json;
using json::JsonValue;

namespace {

// Stands in for a missing member, so that `member` can return a reference and lookups can be
// nested.
const JsonValue kNull;

// The result refers into `value` or to kNull, so `value` must outlive it. A missing key and an
// explicit null look the same to the caller.
const JsonValue& member(const JsonValue& value, std::string_view key) {
  const JsonValue* found = json::find_member(value, key);
  return found ? *found : kNull;
}

bool is_unsigned(const JsonValue& value) {
  return json::non_negative_integer(value).has_value();
}

bool all_unsigned(const JsonValue& object, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys)
    if (!is_unsigned(member(object, key))) return false;
  return true;
}

// A missing key reads as null, which is no string, so every listed key is required.
bool all_text(const JsonValue& object, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys)
    if (!member(object, key).is_string()) return false;
  return true;
}

bool is_offer(const JsonValue& offer) {
  if (!offer.is_object() || !all_text(offer, {"id", "name", "kind", "version"})) return false;
  // The license may be missing, null or a plain value; only an object or an array is refused.
  const JsonValue& license = member(offer, "license");
  return !license.is_object() && !license.is_array();
}

// An empty list passes. One bad offer refuses the whole list.
bool is_offer_list(const JsonValue& offers) {
  if (!offers.is_array() || offers.size() > kMaxOffers) return false;
  for (const auto& offer : offers)
    if (!is_offer(offer)) return false;
  return true;
}

bool is_backend_entry(const JsonValue& entry) {
  if (!entry.is_object() || !all_text(entry, {"backend", "availability"})) return false;
  const JsonValue& devices = member(entry, "devices");
  if (!devices.is_array() || devices.size() > kMaxBackendDevices) return false;
  for (const auto& device : devices)
    if (!device.is_string()) return false;
  return true;
}

// An action without a rule here, such as "status", passes as soon as its reply is an object.
bool keeps_rules(std::string_view action, const JsonValue& reply) {
  if (action == "health") {
    // The version is optional, but if present and not null it must be text.
    const JsonValue& version = member(reply, "version");
    return version.is_null() || version.is_string();
  }
  if (action == "settings")
    return all_unsigned(reply, {"revision", "idle_timeout_seconds"}) &&
           member(reply, "diagnostic_logs").is_boolean();
  if (action == "profile") {
    const JsonValue& profile = member(reply, "profile");
    return profile.is_object() &&
           all_unsigned(profile, {"revision", "context", "threads", "batch", "gpu_layers"}) &&
           all_text(profile, {"backend", "engine"});
  }
  if (action == "backends") {
    const JsonValue& backends = member(reply, "backends");
    if (!backends.is_array() || backends.size() > kMaxBackends) return false;
    for (const auto& entry : backends)
      if (!is_backend_entry(entry)) return false;
    return true;
  }
  // A refresh answers with the same shape as a catalog read, so both share one rule.
  if (action == "catalog" || action == "refresh_catalog")
    return is_offer_list(member(member(reply, "catalog"), "offers"));
  if (action == "installed") return is_offer_list(member(reply, "data"));
  return true;
}

Error invalid_action() {
  return error_from_code("INVALID_ACTION");
}

}  // namespace

Result<JsonValue> check_management_reply(std::string_view action, JsonValue reply) {
  // The object test comes first, so the rules can take an object for granted at the top level.
  if (!reply.is_object() || !keeps_rules(action, reply))
    return std::unexpected(error_from_code("SERVER_INCOMPATIBLE"));
  return reply;
}

// Missing arguments and wrong types both give INVALID_ACTION. An empty string is accepted, so
// callers that need content must test for it.
Result<std::string> read_text_argument(const JsonValue& args, std::string_view name) {
  if (!args.is_object()) return std::unexpected(invalid_action());
  const JsonValue* found = json::find_member(args, name);
  if (!found || !found->is_string()) return std::unexpected(invalid_action());
  return found->get<std::string>();
}

// These ids are put into URL paths unescaped, which is why the alphabet is so narrow. "model-1.5"
// passes, "a/b" fails at the slash, and any byte outside ASCII fails too.
bool is_component_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxComponentIdBytes) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // Both consist of allowed characters, but in a path they mean the current and the parent
  // directory.
  return text != "." && text != "..";
}

Result<std::string> read_component_id(const JsonValue& args, std::string_view name) {
  std::string text = KORVEL_TRY(read_text_argument(args, name));
  if (!is_component_id(text)) return std::unexpected(error_from_code("INVALID_COMPONENT_ID"));
  return text;
}

}  // namespace korvel::chat::management
