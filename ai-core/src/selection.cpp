/*
 * Picks model weight files out of path lists and gathers the reasoning efforts that profiles
 * support. The efforts travel from the profiles into a set, and a second step narrows that set to
 * a short fixed list.
 */
#include "korvel/core/selection.hpp"

#include <array>

namespace korvel::core {

namespace {

namespace json = base::json;

// A member of an object, or null when the value is no object or lacks it.
const json::JsonValue& member_or_null(const json::JsonValue& value, std::string_view key) {
  // Static, because a reference to it is returned and must outlive the call. It also lets lookups
  // be nested: a missing "capabilities" gives null, and so does asking that null for "reasoning".
  static const json::JsonValue null_value;
  if (!value.is_object()) return null_value;
  const auto found = value.find(key);
  return found == value.end() ? null_value : *found;
}

}  // namespace

bool is_model_weight_file(std::string_view path) {
  // "model/a.gguf" passes, while "model/mmproj-a.gguf" and "a.gguf" do not.
  return path.starts_with("model/") && path.ends_with(".gguf") &&
         path.find("mmproj") == std::string_view::npos;
}

std::vector<std::string> model_weight_files(std::span<const std::string> paths) {
  return keep_in_order(paths, [](const std::string& path) { return is_model_weight_file(path); });
}

std::set<std::string> reasoning_efforts(std::span<const json::JsonValue> profiles) {
  std::set<std::string> efforts;
  for (const auto& profile : profiles) {
    const auto& reasoning = member_or_null(member_or_null(profile, "capabilities"), "reasoning");
    if (!reasoning.is_string() || reasoning.get_ref<const std::string&>() != "supported") continue;
    const auto& effort = member_or_null(member_or_null(profile, "settings"), "reasoning_effort");
    if (effort.is_string()) efforts.insert(effort.get<std::string>());
  }
  return efforts;
}

std::vector<std::string> listed_efforts(const std::set<std::string>& efforts) {
  // The result follows this order, not the set's: {"high", "medium", "none"} gives "none",
  // "medium".
  static constexpr std::array<std::string_view, 2> listed{"none", "medium"};
  std::vector<std::string> out;
  for (const auto effort : listed) {
    if (efforts.contains(std::string(effort))) out.emplace_back(effort);
  }
  return out;
}

}  // namespace korvel::core
