/*
 * Turns a path into text for display, without the Windows extended-length prefixes.
 */
#include "korvel/server/component_storage/display_path.hpp"

#include <string_view>

#include "korvel/base/utf8.hpp"

namespace korvel::server::component_storage {

std::string display_path(const std::filesystem::path& path) {
  std::string text = base::decode_utf8_lossy(path.native());
  constexpr std::string_view unc_prefix = R"(\\?\UNC\)";
  constexpr std::string_view long_prefix = R"(\\?\)";
  // Tested first because it also starts with the shorter prefix: \\?\UNC\host\share becomes
  // \\host\share.
  if (text.starts_with(unc_prefix)) return text.replace(0, unc_prefix.size(), R"(\\)");
  if (text.starts_with(long_prefix)) text.erase(0, long_prefix.size());
  return text;
}

}  // namespace korvel::server::component_storage
