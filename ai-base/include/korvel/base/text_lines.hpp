// The lines of a text as the system's readers cut them: at every line feed, with the line
// feed and a carriage return just before it removed; a last line without a line feed still
// counts, a final line feed gives no empty last line, and an empty text gives no line.
// Header-only and stateless; any thread.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

namespace korvel::base {

// Calls `line` with each line in order. When `line` returns a bool, false stops the walk.
template <class F>
void for_each_line(std::string_view text, F line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view current = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && current.ends_with('\r')) current.remove_suffix(1);
    if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
      if (!line(current)) return;
    } else {
      line(current);
    }
  }
}

}  // namespace korvel::base
