/*
 * Reads single artifact entries from a JSON manifest and refuses those that break a rule. An entry
 * is checked field by field, and the artifact is filled from the values that passed. Refusals
 * share one error, so a caller cannot tell which field was wrong. The caller owns the set of seen
 * paths and must pass the same set for the entries of one manifest, or duplicates go unnoticed.
 */
#include "korvel/server/capability_knowledge/artifact_entries.hpp"

#include <algorithm>

#include "korvel/base/text_case.hpp"
#include "korvel/core/component_path.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::find_member;
using base::json::JsonValue;

constexpr std::uint64_t kMaximumArtifactBytes = 214'748'364'800;  // 200 GiB

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Gives a pointer into the entry, valid only while the entry lives. A missing, non-string, empty
// or over-long value gives nullptr alike.
const std::string* bounded_text(const JsonValue& entry, std::string_view key) {
  const JsonValue* value = find_member(entry, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  return text.empty() || text.size() > 4096 ? nullptr : &text;
}

// RFC 6838 restricted-name characters, lower case only.
bool is_media_type_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
  });
}

// Splits at the first slash. A second slash lands in the subtype, where it is not allowed, so
// "a/b/c" is refused; so is a type with parameters, because of its semicolon.
bool is_media_type(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return is_media_type_name(text.substr(0, slash)) && is_media_type_name(text.substr(slash + 1));
}

}  // namespace

std::unexpected<base::Error> invalid_wevra_catalog_error() {
  return base::fail("INVALID_WEVRA_CATALOG", 503);
}

// The "sha256:" prefix is optional, so 71 or 64 characters can pass. The result is 64 lower-case
// hex digits without the prefix, which lets callers compare digests as plain text.
base::Result<std::string> parse_sha256_digest(std::string_view text) {
  if (text.size() < 7) return invalid_wevra_catalog_error();
  if (text.starts_with("sha256:")) text.remove_prefix(7);
  if (text.size() != 64 || !std::ranges::all_of(text, is_hex)) return invalid_wevra_catalog_error();
  std::string digest(text);
  for (char& c : digest)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return digest;
}

base::Result<catalog::Artifact> read_manifest_artifact(const JsonValue& entry, SeenPaths& seen,
                                                       bool media_type_required,
                                                       bool mode_required) {
  const std::string* path = bounded_text(entry, "path");
  if (path == nullptr || !core::check_path_component(*path)) return invalid_wevra_catalog_error();
  if (!std::ranges::all_of(*path, [](char c) {
        return is_ascii_alnum(c) || std::string_view("-./_~").find(c) != std::string_view::npos;
      }))
    return invalid_wevra_catalog_error();
  // Paths are compared without ASCII case: "model/A" after "Model/a" is a duplicate, as the two
  // would collide on a file system that ignores case.
  if (!seen.insert(base::ascii_lower(*path)).second) return invalid_wevra_catalog_error();

  if (media_type_required) {
    const std::string* media_type = bounded_text(entry, "mediaType");
    if (media_type == nullptr || !is_media_type(*media_type)) return invalid_wevra_catalog_error();
  }
  catalog::Artifact artifact;
  if (mode_required) {
    const JsonValue* mode = find_member(entry, "mode");
    if (mode == nullptr || !mode->is_number_unsigned()) return invalid_wevra_catalog_error();
    const auto value = mode->get<std::uint64_t>();
    if (value != 420 && value != 493) return invalid_wevra_catalog_error();  // 0644, 0755
    artifact.mode = static_cast<std::uint32_t>(value);
  }
  const JsonValue* size = find_member(entry, "sizeBytes");
  if (size == nullptr || !size->is_number_unsigned()) return invalid_wevra_catalog_error();
  const auto bytes = size->get<std::uint64_t>();
  // An empty file is allowed only where no media type is demanded.
  if ((media_type_required && bytes < 1) || bytes > kMaximumArtifactBytes)
    return invalid_wevra_catalog_error();
  const std::string* digest = bounded_text(entry, "sha256");
  if (digest == nullptr) return invalid_wevra_catalog_error();
  artifact.sha256 = KORVEL_TRY(parse_sha256_digest(*digest));
  artifact.path = *path;
  artifact.bytes = bytes;
  return artifact;
}

// Engine notices are left out: "notices/a.txt" belongs to the model package,
// "notices/llama-engine/a.txt" does not.
bool is_model_package_entry(std::string_view path) {
  if (path == "qualification.json" || path == "measurements.json" || path == "provenance.json")
    return true;
  if (path.starts_with("model/") || path.starts_with("templates/") || path.starts_with("licenses/"))
    return true;
  return path.starts_with("notices/") && !path.starts_with("notices/llama-engine/");
}

}  // namespace korvel::server::capability_knowledge
