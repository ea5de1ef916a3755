// The body of a calibration request (`Request`): the profile draft to calibrate and the GPU
// backend to calibrate it for. Closed: any other key refuses the body. The reader takes any
// `backend` text; the route accepts only "cuda" and "vulkan". (Not the envelope of the same
// name sent to the updater.) Plain value: copies are independent; any thread may use it.
#pragma once

#include <string>
#include <tuple>

#include "korvel/base/json.hpp"
#include "korvel/server/targets/profile.hpp"

namespace korvel::server::engine {

struct Request {
  targets::Profile profile;
  std::string backend;

  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace korvel::server::engine

template <>
struct korvel::base::json::Record<korvel::server::engine::Request> {
  using R = korvel::server::engine::Request;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("profile", &R::profile), required("backend", &R::backend));
};
