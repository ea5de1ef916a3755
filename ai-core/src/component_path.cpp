#include "korvel/core/component_path.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace korvel::core {

namespace {

constexpr std::size_t kMaxPathBytes = 511;

bool is_reserved_device_name(std::string_view component) {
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
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

bool has_forbidden_character(std::string_view path) {
  for (std::size_t k = 0; k < path.size(); ++k) {
    const auto b = static_cast<unsigned char>(path[k]);
    if (b < 0x20 || b == 0x7F) return true;
    switch (b) {
      case '"':
      case '*':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        return true;
      default:
        break;
    }
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && k + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[k + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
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
    if (component.empty() || component == "." || component == "..") return false;
    if (component.back() == ' ' || component.back() == '.') return false;
    if (is_reserved_device_name(component)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace korvel::core
