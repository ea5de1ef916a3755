// The test variables of the server core.
#pragma once

#include <cstdint>
#include <optional>

namespace korvel::base::http::detail {

// A positive whole number from the environment, none when unset or not one.
std::optional<std::uint64_t> environment_number(const char* name);

// `bound` lowered to the number the environment variable `name` gives, when it is lower: how
// tests shrink a memory bound without being able to raise it.
std::uint64_t lowered_bound(std::uint64_t bound, const char* name);

}  // namespace korvel::base::http::detail
