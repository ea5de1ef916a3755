/*
 * Accepts or refuses a slash-separated relative path from its text alone, without touching the
 * file system. Limits on the whole path run first, then a loop checks one component at a time, and
 * the first failure ends the walk.
 */
#include "korvel/core/component_path.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "korvel/base/unicode_text.hpp"

namespace korvel::core {

namespace {

constexpr std::size_t kMaxPathBytes = 511;

bool is_reserved_device_name(std::string_view component) {
  // The stem ends at the first dot, so "nul.tar.gz" is refused just like "NUL".
  const std::string_view stem = component.substr(0, component.find('.'));
  if (stem.size() < 3 || stem.size() > 4) return false;
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
  for (const auto name : plain) {
    if (upper == name) return true;
  }
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    // Only the digits 1 to 9 make these names reserved: "com1" is refused, "com0" passes.
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

bool has_forbidden_character(std::string_view path) {
  return base::contains_control_character(path) ||
         path.find_first_of("\"*:<>?\\|") != std::string_view::npos;
}

}  // namespace

bool check_path_component(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  if (has_forbidden_character(path)) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty component means a leading, doubled or trailing slash: "a/" leaves start at 2, the
    // end of the text, and yields one.
    if (component.empty() || component == "." || component == "..") return false;
    // Windows drops trailing spaces and dots, so "a." would name the same file as "a".
    if (component.back() == ' ' || component.back() == '.') return false;
    if (is_reserved_device_name(component)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace korvel::core
