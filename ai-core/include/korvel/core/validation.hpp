// The server's rules for its own configuration and for identifiers: the default settings,
// the limits of every setting and the identifier rule. Pure functions without state or I/O;
// any thread may call them. Failures are `ValidationError` values, which callers turn into
// an answer error with status 400 and the same code.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "korvel/base/error.hpp"
#include "korvel/core/settings.hpp"

namespace korvel::core {

struct ValidationError {
  std::string code;
  std::string message;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// Code and message from one text (both equal).
ValidationError error_from_text(std::string_view text);
// The answer error of a refusal: its code with status 400 (the message is dropped).
base::Error api_error_from_validation(const ValidationError& error);
// A check's outcome (and its value, if any) with its refusal as the answer error, for
// KORVEL_TRY.
template <class T>
base::Result<T> as_api_result(std::expected<T, ValidationError> check) {
  if (!check) return std::unexpected(api_error_from_validation(check.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*check);
  }
}

// The settings of a server that has no `settings.json` yet.
Settings default_settings();
// Success, or "INVALID_SETTINGS" when any field breaks its limit.
std::expected<void, ValidationError> validate_settings(const Settings& settings);
// The least `max_memory_bytes` a settings change may set. Below it the fixed part of every
// job's memory estimate is over the limit, so every submission would be refused; stored
// files keep the wider range of `validate_settings`.
inline constexpr std::uint64_t kMinSettableMemoryBytes = std::uint64_t{32} << 20;
// `validate_settings`, and "INVALID_SETTINGS" for a memory limit below
// `kMinSettableMemoryBytes`: the rule of a change through the settings route.
std::expected<void, ValidationError> validate_settings_change(const Settings& settings);
// 1 to 128 characters of ASCII letters, digits, ".", "_" and "-", and neither "." nor "..".
bool is_valid_identifier(std::string_view text);

}  // namespace korvel::core
