// The outcome of a fallible call as the tests compare it: "ok", or the error's code.
// Header-only, no state.
#pragma once

#include <string>

#include "korvel/base/error.hpp"

namespace korvel::testing {

template <class T>
std::string code_of(const base::Result<T>& result) {
  return result ? "ok" : result.error().code;
}

}  // namespace korvel::testing
