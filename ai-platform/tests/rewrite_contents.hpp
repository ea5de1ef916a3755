// The two contents that the rewriting helper alternates: different sizes and bytes, each
// large enough that a kill can land in the middle of writing it.
#pragma once

#include <cstddef>
#include <string>

namespace korvel::platform::testing {

inline std::string rewrite_content(int which) {
  const std::size_t size = which == 0 ? 96 * 1024 : 160 * 1024;
  std::string content(size, which == 0 ? 'a' : 'b');
  content.back() = '\n';
  return content;
}

}  // namespace korvel::platform::testing
