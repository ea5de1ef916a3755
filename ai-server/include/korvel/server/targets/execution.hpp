// What actually ran a target (`Execution`), as the engine exchange reports it once the engine
// is loaded and a job keeps it in its stored record. `backend` is "cpu", "cuda", "vulkan" or
// "unknown"; "unknown" and no `device` mean the server has no proof of either. The record is
// open: keys it does not know are skipped on reading. Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "korvel/base/json.hpp"

namespace korvel::server::targets {

struct Execution {
  std::optional<std::string> model_fingerprint;
  std::string model;
  std::string engine;
  std::uint64_t profile_revision = 0;
  std::uint32_t context = 0;
  std::string backend;
  std::optional<std::string> device;
  std::uint64_t observed_at = 0;  // Unix seconds

  friend bool operator==(const Execution&, const Execution&) = default;
};

}  // namespace korvel::server::targets

template <>
struct korvel::base::json::Record<korvel::server::targets::Execution> {
  using E = korvel::server::targets::Execution;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      optional_defaulted("model_fingerprint", &E::model_fingerprint, omit_when_absent),
      required("model", &E::model), required("engine", &E::engine),
      required("profile_revision", &E::profile_revision), required("context", &E::context),
      required("backend", &E::backend), optional("device", &E::device),
      required("observed_at", &E::observed_at));
};
