// The rules that admission, the model description, the engine client and engine start share
// about a model: the identity record of a component, the model fingerprint, the application
// of a requested context window, the automatic context fit and the `--n-gpu-layers` value.
// Pure functions of their arguments; callers hold whatever lock their data needs.
//
// The fingerprint is a SHA-256 over an exact compact JSON text, compared with fingerprints
// that clients saw earlier and with those stored with jobs: the text must not change across
// restarts and releases for the same target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/targets/execution_target.hpp"
#include "korvel/server/targets/profile.hpp"

namespace korvel::server::targets {

// The largest context the automatic fit may choose.
inline constexpr std::uint32_t automatic_context_limit = 262144;
// Tokens kept free beyond the prompt and the output budget.
inline constexpr std::uint64_t context_safety_margin_tokens = 128;

// `model_info.maximum_context` when the offer has it, else the offer's `context`.
std::uint32_t maximum_context(const catalog::Offer& model);

// {id, version, sha256, llm, quantization}; `llm` and `quantization` from `model_info`, null
// when it (or the quantization) is absent.
base::json::JsonValue inference_identity(const catalog::Offer& offer);

// The document the fingerprint digests: {model, engine, profile, capabilities,
// maximum_context} without knowledge; {model, engine, profile, maximum_context,
// qualification} with it.
base::json::JsonValue model_identity_document(const ExecutionTarget& target);
// The model fingerprint: SHA-256 of the compact text of that document, 64 lowercase hex.
std::string capability_identity(const ExecutionTarget& target);

// Without a size the target is unchanged. A size above the model's maximum context is
// "CONTEXT_WINDOW_EXCEEDS_MODEL" 400; otherwise the profile takes the size and must still
// pass the profile rule ("INVALID_PROFILE" 400).
base::Result<ExecutionTarget> apply_context_window(ExecutionTarget target,
                                                   std::optional<std::uint32_t> size);

// The context for `needed` tokens: the smallest multiple of 512 that holds them (512 at
// least), at most `limit`; "CONTEXT_EXCEEDED" 400 when the limit is below `needed`.
base::Result<std::uint32_t> fit_context_window(std::uint64_t needed, std::uint32_t limit);

// The engine's `--n-gpu-layers` value: "0" for the CPU (by the profile or the engine), "auto"
// for an automatic backend, the profile's layers, or the GPU setting of its backend ("999"
// for "maximum").
std::string gpu_layers_argument(const Profile& profile,
                                const std::optional<std::string>& engine_backend);

}  // namespace korvel::server::targets
