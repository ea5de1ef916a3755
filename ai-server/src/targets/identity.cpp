/*
 * Derives the values that identify and size a resolved target: a digest over model, engine,
 * profile and capability data, the context window, and the GPU layer argument. The digest is taken
 * over the compact JSON text, so renaming a member or changing a value in the document changes the
 * identity.
 */
#include "korvel/server/targets/identity.hpp"

#include <algorithm>
#include <utility>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/server/targets/profile_rules.hpp"

namespace korvel::server::targets {
namespace {

using base::json::JsonValue;

}  // namespace

// The model information wins over the offer's own context when it states a maximum.
std::uint32_t maximum_context(const catalog::Offer& model) {
  if (model.model_info && model.model_info->maximum_context)
    return *model.model_info->maximum_context;
  return model.context;
}

// Used for models and engines alike. An offer without model information gets null for both
// members, so the shape stays the same.
JsonValue inference_identity(const catalog::Offer& offer) {
  JsonValue identity = JsonValue::object();
  identity["id"] = offer.id;
  identity["version"] = offer.version;
  identity["sha256"] = offer.sha256;
  identity["llm"] = offer.model_info ? JsonValue(offer.model_info->model_id) : JsonValue(nullptr);
  identity["quantization"] = offer.model_info
                                 ? base::json::value_or_null(offer.model_info->quantization)
                                 : JsonValue(nullptr);
  return identity;
}

JsonValue model_identity_document(const ExecutionTarget& target) {
  JsonValue document = JsonValue::object();
  document["model"] = inference_identity(target.model);
  document["engine"] = inference_identity(target.engine);
  document["profile"] = targets::profile_to_value(target.profile);
  document["capabilities"] = target.model.capabilities;
  document["maximum_context"] = maximum_context(target.model);
  if (!target.knowledge) return document;

  // With knowledge present, the qualification takes the place of the offer's capabilities: the
  // effective identity if there is one, otherwise state and reason, with null for what is missing.
  base::json::remove_member_moving_last(document, "capabilities");
  const JsonValue& knowledge = *target.knowledge;
  if (const JsonValue* identity = base::json::find_member(knowledge, "effective_identity")) {
    document["qualification"] = *identity;
  } else {
    JsonValue qualification = JsonValue::object();
    qualification["state"] = base::json::member_or_null(knowledge, "state");
    qualification["reason"] = base::json::member_or_null(knowledge, "reason");
    document["qualification"] = std::move(qualification);
  }
  return document;
}

std::string capability_identity(const ExecutionTarget& target) {
  return base::crypto::sha256_hex(base::json::write_json_compact(model_identity_document(target)));
}

// The window may raise or lower the profile's context. The profile is validated again because the
// model maximum is not the only bound: 256 fits a large model but is below the profile minimum of
// 512.
base::Result<ExecutionTarget> apply_context_window(ExecutionTarget target,
                                                   std::optional<std::uint32_t> size) {
  if (!size) return target;
  if (*size > maximum_context(target.model)) return base::fail("CONTEXT_WINDOW_EXCEEDS_MODEL", 400);
  target.profile.context = *size;
  KORVEL_TRY(core::as_api_result(targets::validate_profile(target.profile)));
  return target;
}

// Rounds up to a multiple of 512, then caps at the limit. With 700 needed, 1211 / 512 * 512 gives
// 1024, or 1000 if the limit is 1000. The first check keeps the capped result at or above the
// need; a need of 0 is treated as 512.
base::Result<std::uint32_t> fit_context_window(std::uint64_t needed, std::uint32_t limit) {
  if (limit < needed) return base::fail("CONTEXT_EXCEEDED", 400);
  constexpr std::uint64_t step = 512;
  const std::uint64_t size = needed <= step ? step : (needed + step - 1) / step * step;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, limit));
}

// The order matters: a CPU profile or engine gives "0" even if the profile names layers. An absent
// engine backend does not count as "cpu".
std::string gpu_layers_argument(const Profile& profile,
                                const std::optional<std::string>& engine_backend) {
  if (profile.backend == "cpu" || engine_backend == "cpu") return "0";
  if (profile.backend == "auto") return "auto";
  // Profiles without per-backend settings use the single layer count.
  if (!profile.gpu_settings) return std::to_string(profile.gpu_layers);
  const targets::GpuLayers& layers =
      profile.backend == "cuda" ? profile.gpu_settings->cuda : profile.gpu_settings->vulkan;
  return layers.mode == "maximum" ? "999" : std::to_string(layers.layers);
}

}  // namespace korvel::server::targets
