/*
 * Holds the default settings and the checks for settings and identifiers. The settings checks stop
 * at the first value out of range and report one common code, so a caller does not learn which
 * field failed. A change to the settings passes the general check first and then a separate memory
 * floor.
 */
#include "korvel/core/validation.hpp"

#include <cstdint>

namespace korvel::core {

namespace {

constexpr std::uint64_t kDay = 86400;
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxQueue = 4096;
constexpr std::size_t kMinMemoryBytes = std::size_t{1} << 20;
// The size_t operand matters: 2 << 30 is 2 GiB, which does not fit a 32-bit int.
constexpr std::size_t kMaxMemoryBytes = std::size_t{2} << 30;
constexpr std::size_t kMaxAllowedHosts = 32;
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxIdentifierBytes = 128;

// Both ends are included.
bool within(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value >= low && value <= high;
}

bool is_valid_host(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  // Only what cannot be part of a bare host name is refused; the host is matched later.
  return host.find_first_of(" /:@") == std::string_view::npos;
}

bool settings_within_limits(const Settings& s) {
  if (s.port == 0) return false;
  if (!within(s.update_drain_timeout_seconds, 30, kDay)) return false;
  if (!within(s.update_health_timeout_seconds, 30, 600)) return false;
  if (!within(s.name.size(), 1, kMaxNameBytes)) return false;
  if (!within(s.max_queue, 1, kMaxQueue)) return false;
  // The upper end is the queue length checked just above: with max_queue 64, a client may have 1
  // to 64.
  if (!within(s.max_per_client, 1, s.max_queue)) return false;
  if (!within(s.max_memory_bytes, kMinMemoryBytes, kMaxMemoryBytes)) return false;
  if (!within(s.result_retention_seconds, 1, kDay)) return false;
  // Just one value passes here, the one default_settings sets.
  if (s.metadata_retention_seconds != kDay) return false;
  if (!within(s.request_timeout_seconds, 1, kDay)) return false;
  if (!within(s.queue_timeout_seconds, 1, kDay)) return false;
  // Zero skips the range test, while 1 to 9 are refused.
  if (s.idle_timeout_seconds != 0 && !within(s.idle_timeout_seconds, 10, kDay)) return false;
  if (s.allowed_hosts.size() > kMaxAllowedHosts) return false;
  for (const auto& host : s.allowed_hosts) {
    if (!is_valid_host(host)) return false;
  }
  return true;
}

bool is_identifier_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

ValidationError error_from_text(std::string_view text) {
  // The same text serves as code and message.
  return ValidationError{std::string(text), std::string(text)};
}

base::Error api_error_from_validation(const ValidationError& error) {
  // The message is not passed on, just the code.
  return base::Error{error.code, 400};
}

// These values pass validate_settings; keep that true when changing a default or a limit.
Settings default_settings() {
  Settings s;
  s.update_drain_timeout_seconds = 900;
  s.update_health_timeout_seconds = 120;
  s.update_prereleases = false;
  s.diagnostic_logs = false;
  s.revision = 1;
  s.name = "Korvel AI Server";
  s.access = Access::local;
  s.port = 32180;
  s.default_model = std::nullopt;
  s.result_retention_seconds = 1800;
  s.metadata_retention_seconds = kDay;
  s.max_queue = 64;
  s.max_per_client = 16;
  s.max_memory_bytes = std::size_t{128} << 20;
  s.request_timeout_seconds = 1200;
  s.queue_timeout_seconds = 1800;
  s.idle_timeout_seconds = 300;
  s.require_client_keys = false;
  s.allowed_hosts.clear();
  return s;
}

std::expected<void, ValidationError> validate_settings(const Settings& settings) {
  if (!settings_within_limits(settings))
    return std::unexpected(error_from_text("INVALID_SETTINGS"));
  return {};
}

std::expected<void, ValidationError> validate_settings_change(const Settings& settings) {
  KORVEL_TRY(validate_settings(settings));
  // Settings can pass the general check and still be refused here, with the same code.
  if (settings.max_memory_bytes < kMinSettableMemoryBytes)
    return std::unexpected(error_from_text("INVALID_SETTINGS"));
  return {};
}

bool is_valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  // Dots are permitted characters, so these two directory names would otherwise pass the loop
  // below.
  if (text == "." || text == "..") return false;
  for (const char c : text) {
    if (!is_identifier_character(c)) return false;
  }
  return true;
}

}  // namespace korvel::core
