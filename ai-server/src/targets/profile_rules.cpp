/*
 * Holds the limits a profile must meet and builds the profile used when none is stored. Every
 * violation gives the same INVALID_PROFILE error, so callers cannot tell which field failed.
 */
#include "korvel/server/targets/profile_rules.hpp"

#include <algorithm>
#include <string_view>

namespace korvel::server::targets {
namespace {

std::unexpected<core::ValidationError> invalid_profile() {
  return std::unexpected(core::error_from_text("INVALID_PROFILE"));
}

// The count is checked in "maximum" mode too, although it is not used there.
bool valid_layers(const GpuLayers& layers) {
  return (layers.mode == "custom" || layers.mode == "maximum") && layers.layers <= 999;
}

// An empty name passes; a leading dash or a line break does not.
bool valid_device(std::string_view device) {
  return device.size() <= 128 && !device.starts_with('-') &&
         device.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

// Both GPU blocks must be valid, even the one the backend does not select.
std::expected<void, core::ValidationError> validate_profile(const Profile& profile) {
  if (profile.gpu_settings &&
      (!valid_layers(profile.gpu_settings->cuda) || !valid_layers(profile.gpu_settings->vulkan)))
    return invalid_profile();
  constexpr std::string_view backends[] = {"auto", "cpu", "cuda", "vulkan"};
  if (std::ranges::find(backends, profile.backend) == std::end(backends)) return invalid_profile();
  if (profile.context < 512 || profile.context > 262144) return invalid_profile();
  if (profile.threads > 512) return invalid_profile();
  if (profile.gpu_layers > 1000) return invalid_profile();
  if (profile.batch < 32 || profile.batch > 8192) return invalid_profile();
  if (profile.device && !valid_device(*profile.device)) return invalid_profile();
  return {};
}

Profile default_profile(const catalog::Offer& model, std::string engine_id) {
  Profile profile;
  profile.revision = 1;
  profile.engine = std::move(engine_id);
  profile.backend = "auto";
  profile.gpu_layers = 0;
  // A model context below 512 is kept as it is, and validate_profile then rejects the profile.
  profile.context = std::min(model.context, default_profile_context);
  profile.threads = 0;
  profile.batch = 512;
  return profile;
}

}  // namespace korvel::server::targets
