#include <cstdlib>
#include <string>

#include "korvel/base/http/server.hpp"

namespace korvel::base::http {

namespace {

// A positive whole number from the environment, none when unset or not one.
std::optional<std::uint64_t> environment_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::chrono::steady_clock::duration lowered_by_environment(
    std::chrono::steady_clock::duration limit, const char* name) {
  const auto value = environment_number(name);
  if (!value || *value > static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()))
    return limit;
  return std::chrono::milliseconds(*value);
}

const std::shared_ptr<BodyMemory>& BodyMemory::process() {
  static const auto pool = [] {
    auto bound = kBodyMemoryBound;
    if (const auto value = environment_number("KORVEL_TEST_BODY_MEMORY_BYTES");
        value && *value < bound)
      bound = *value;
    return std::make_shared<BodyMemory>(bound);
  }();
  return pool;
}

bool BodyMemory::try_acquire(std::uint64_t bytes) {
  auto held = held_.load();
  do {
    if (bytes > bound_ || held > bound_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void BodyMemory::release(std::uint64_t bytes) {
  held_.fetch_sub(bytes);
}

ServeOptions serve_options_from_environment() {
  ServeOptions options;
  options.header_timeout =
      lowered_by_environment(options.header_timeout, "KORVEL_TEST_HEADER_TIMEOUT_MS");
  options.idle_timeout =
      lowered_by_environment(options.idle_timeout, "KORVEL_TEST_IDLE_TIMEOUT_MS");
  options.body_timeout =
      lowered_by_environment(options.body_timeout, "KORVEL_TEST_BODY_TIMEOUT_MS");
  return options;
}

}  // namespace korvel::base::http
