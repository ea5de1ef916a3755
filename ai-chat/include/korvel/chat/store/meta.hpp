// Named meta records of the history database, the user's preferences and the remembered
// server connection. Each database step takes the store lock; any thread may call these.
//
// Codes: INVALID_PREFERENCES (validate_preferences refused), INVALID_DATA (a stored
// preferences text that does not read), LOCAL_DATABASE_UNAVAILABLE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/json.hpp"
#include "korvel/chat/store/chat_store.hpp"

namespace korvel::chat::store {

struct Preferences {
  std::string locale = "auto";
  std::string theme = "system";
  std::uint32_t output_budget = 1024;
  std::string preferred_model;
};

// The stored part of a server connection; the key lives in the keyring, never here.
struct Connection {
  std::string id;
  std::string url;
  bool has_key = false;
  bool remembered = false;
};

Result<std::optional<std::string>> read_meta(ChatStore& store, std::string_view key);
Result<void> write_meta(ChatStore& store, std::string_view key, std::string_view value);

Result<void> validate_preferences(const Preferences& preferences);
// The stored preferences, or the defaults when none are stored (not validated).
Result<Preferences> load_preferences(ChatStore& store);
Result<void> save_preferences(ChatStore& store, const Preferences& preferences);
// The preferences and, when given, the connection (made the remembered one), together.
Result<void> store_connection_settings(ChatStore& store, const Preferences& preferences,
                                       const std::optional<Connection>& connection);
Result<std::optional<Connection>> load_remembered_connection(ChatStore& store);

// Reads preferences from their JSON text (an object, or an array by position).
Result<Preferences> preferences_from_text(std::string_view text);
Result<Preferences> preferences_from_json(const base::json::JsonValue& value);
std::string preferences_to_text(const Preferences& preferences);
base::json::JsonValue preferences_to_json(const Preferences& preferences);
base::json::JsonValue connection_to_json(const Connection& connection);

}  // namespace korvel::chat::store

template <>
struct korvel::base::json::Record<korvel::chat::store::Preferences> {
  using P = korvel::chat::store::Preferences;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("locale", &P::locale), required("theme", &P::theme),
                      required("output_budget", &P::output_budget),
                      defaulted("preferred_model", &P::preferred_model));
};

template <>
struct korvel::base::json::Record<korvel::chat::store::Connection> {
  using C = korvel::chat::store::Connection;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(defaulted("id", &C::id), defaulted("url", &C::url),
                      defaulted("has_key", &C::has_key), defaulted("remembered", &C::remembered));
};
