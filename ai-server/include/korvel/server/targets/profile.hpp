// How one installed model is run (`Profile`), with its optional layer choice per GPU backend
// (`GpuSettings` of two `GpuLayers`), and `profiles.json`, the map from model id to profile
// kept in byte order of the ids. All three records are closed: an unknown key refuses the
// document. The reader checks types, widths and presence only; the profile rule checks the
// values. Plain values: copies are independent; the functions are pure and may run on any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/json.hpp"

namespace korvel::server::targets {

// `mode` is "maximum" (as many layers as fit) or "custom" (use `layers`); kept as text so
// a stored record holds whatever passed validation.
struct GpuLayers {
  std::string mode;
  std::uint32_t layers = 0;

  friend bool operator==(const GpuLayers&, const GpuLayers&) = default;
};

struct GpuSettings {
  GpuLayers cuda;
  GpuLayers vulkan;

  friend bool operator==(const GpuSettings&, const GpuSettings&) = default;
};

struct Profile {
  std::optional<GpuSettings> gpu_settings;  // left out of every written form when absent
  std::uint64_t revision = 0;
  std::string engine;
  std::string backend;
  std::optional<std::string> device;  // written as null when absent
  std::uint32_t gpu_layers = 0;
  std::uint32_t context = 0;
  std::uint32_t threads = 0;
  std::uint32_t batch = 0;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// Model id to profile; std::string orders keys byte by byte, which is the file's order.
using Profiles = std::map<std::string, Profile>;

// `profiles.json` held in memory. A model id given twice keeps the later profile.
base::json::JsonResult<Profiles> parse_profiles_json(std::string_view bytes);

// The record as a value (profile answers, the capability identity of a model).
base::json::JsonValue profile_to_value(const Profile& profile);

}  // namespace korvel::server::targets

template <>
struct korvel::base::json::Record<korvel::server::targets::GpuLayers> {
  using L = korvel::server::targets::GpuLayers;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("mode", &L::mode), required("layers", &L::layers));
};

template <>
struct korvel::base::json::Record<korvel::server::targets::GpuSettings> {
  using G = korvel::server::targets::GpuSettings;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("cuda", &G::cuda), required("vulkan", &G::vulkan));
};

template <>
struct korvel::base::json::Record<korvel::server::targets::Profile> {
  using P = korvel::server::targets::Profile;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(optional_defaulted("gpu_settings", &P::gpu_settings, omit_when_absent),
                      required("revision", &P::revision), required("engine", &P::engine),
                      required("backend", &P::backend), optional("device", &P::device),
                      required("gpu_layers", &P::gpu_layers), required("context", &P::context),
                      required("threads", &P::threads), required("batch", &P::batch));
};
