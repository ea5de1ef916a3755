// The rule every inference profile passes before it is used or stored, and the profile of a
// model that has none stored. Pure functions without state or I/O; any thread may call them.
#pragma once

#include <expected>
#include <string>

#include "korvel/core/validation.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/targets/profile.hpp"

namespace korvel::server::targets {

// The largest context a default profile starts with.
inline constexpr std::uint32_t default_profile_context = 8192;

// Success, or "INVALID_PROFILE" at the first value out of its limits: the GPU layer choices
// (mode "custom" or "maximum", at most 999 layers), the backend ("auto", "cpu", "cuda",
// "vulkan"), context 512 to 262144, threads at most 512, gpu_layers at most 1000, batch 32
// to 8192, and a device of at most 128 bytes that neither starts with "-" nor holds a line
// break. `revision` and `engine` are not examined.
std::expected<void, core::ValidationError> validate_profile(const Profile& profile);

// The profile of a model without a stored one, run by the engine `engine_id`: revision 1,
// backend "auto", no device or GPU settings, no GPU layers, the model's context up to 8192,
// threads 0 (the engine decides) and batch 512. It is not checked here.
Profile default_profile(const catalog::Offer& model, std::string engine_id);

}  // namespace korvel::server::targets
