// What a request resolves to (`ExecutionTarget`): the installed model and engine offers, the
// profile to run them with and, for a model of the maker's catalog distribution, the model's
// effective capability knowledge. Held in memory by a job from admission until it finishes;
// its JSON form exists only to measure it. Plain value: copies are independent; any thread.
#pragma once

#include <optional>
#include <tuple>

#include "korvel/base/json.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/targets/profile.hpp"

namespace korvel::server::targets {

struct ExecutionTarget {
  std::optional<base::json::JsonValue> knowledge;  // written as `qualification`
  catalog::Offer model;
  catalog::Offer engine;
  Profile profile;

  friend bool operator==(const ExecutionTarget&, const ExecutionTarget&) = default;
};

}  // namespace korvel::server::targets

template <>
struct korvel::base::json::Record<korvel::server::targets::ExecutionTarget> {
  using T = korvel::server::targets::ExecutionTarget;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(optional_defaulted("qualification", &T::knowledge, omit_when_absent),
                      required("model", &T::model), required("engine", &T::engine),
                      required("profile", &T::profile));
};
