/*
 * Decides whether a file is acceptable text from its name, its declared media type and its bytes.
 * The name leads: file_type_from_filename looks its extension up in FILE_TYPES, and
 * check_declared_media_type tests whether the declared type fits that result. decode_file_text
 * checks size and encoding without regard to the name. No state is kept between calls, and a
 * refusal is returned as an error code with an HTTP status.
 */
#include "korvel/server/files/file_types.hpp"

#include <algorithm>

#include "korvel/base/text_case.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/server/files/limits.hpp"

namespace korvel::server::files {
namespace {

// Declared types accepted for a name's MIME type beside the type itself, "text/plain" and
// "application/octet-stream".
struct Aliases {
  std::string_view mime_type;
  std::initializer_list<std::string_view> declared;
};
// An entry applies only if the name's own type equals mime_type: "text/xml" is accepted for a name
// of type "application/xml", but not for one of type "text/plain".
const Aliases kAliases[] = {
    {"text/tab-separated-values", {"text/tsv"}},
    {"application/xml", {"text/xml"}},
    {"text/plain",
     {"text/x-c", "text/x-c++", "text/x-rust", "text/x-python", "text/javascript",
      "text/typescript", "text/x-java-source", "text/x-shellscript", "text/yaml",
      "application/javascript", "application/typescript", "application/x-powershell",
      "application/yaml", "application/toml"}},
};

// Returns a view into text, which must outlive it; text of white space alone gives an empty view.
std::string_view trim_white(std::string_view text) {
  constexpr std::string_view white = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(white);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(white) - first + 1);
}

// A control character (C0, DEL, C1) or one of the separators a path or a drive could hide
// behind.
bool has_forbidden_character(std::string_view name) {
  // Testing single bytes works on UTF-8, because multi-byte characters use only bytes from 0x80 up
  // and so cannot contain a "/" or ":" byte.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F || byte == '/' || byte == ':' || byte == '\\') return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

// Reads the same table that file_type_from_filename searches, so the published formats are the
// accepted ones.
base::json::JsonValue collect_file_type_values() {
  using base::json::JsonValue;
  JsonValue formats = JsonValue::array();
  for (const auto& type : FILE_TYPES) {
    JsonValue extensions = JsonValue::array();
    for (const auto extension : type.extensions)
      extensions.push_back(extension);
    JsonValue entry = JsonValue::object();
    entry["category"] = type.category;
    entry["extensions"] = std::move(extensions);
    entry["mime_type"] = type.mime_type;
    formats.push_back(std::move(entry));
  }
  return formats;
}

base::Result<std::string_view> file_type_from_filename(std::string_view name) {
  if (name.empty() || name.size() > kFilenameBytes || !base::is_valid_utf8(name) ||
      has_forbidden_character(name)) {
    return base::fail("INVALID_FILENAME", 400);
  }
  // Only the last dot counts: "a.tar.TXT" gives "txt", and a name that ends in a dot gives an
  // empty extension.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return base::fail("UNSUPPORTED_FILE_TYPE", 400);
  const std::string extension = base::ascii_lower(name.substr(dot + 1));
  for (const auto& type : FILE_TYPES) {
    if (std::ranges::find(type.extensions, extension) != type.extensions.end())
      return type.mime_type;
  }
  return base::fail("UNSUPPORTED_FILE_TYPE", 400);
}

base::Result<void> check_declared_media_type(std::string_view name, std::string_view declared) {
  const std::string_view mime_type = KORVEL_TRY(file_type_from_filename(name));
  const std::string lowered = base::ascii_lower(declared);
  const std::string_view rest = lowered;
  const auto semicolon = rest.find(';');
  // Without a semicolon the length is npos, which takes the whole text.
  const std::string_view essence = trim_white(rest.substr(0, semicolon));
  bool accepted =
      essence == mime_type || essence == "text/plain" || essence == "application/octet-stream";
  for (const auto& aliases : kAliases) {
    if (aliases.mime_type == mime_type &&
        std::ranges::find(aliases.declared, essence) != aliases.declared.end())
      accepted = true;
  }
  if (!accepted) return base::fail("UNSUPPORTED_FILE_TYPE", 400);
  // Every piece after a ";" is a parameter, an empty one too.
  for (auto at = semicolon; at != std::string_view::npos;) {
    // For "text/plain; charset=utf-8;" the first piece passes, but the empty piece after the last
    // ";" is refused.
    const auto next = rest.find(';', at + 1);
    const std::string_view parameter =
        trim_white(rest.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
    if (parameter != "charset=utf-8" && parameter != "charset=\"utf-8\"")
      return base::fail("UNSUPPORTED_FILE_ENCODING", 400);
    at = next;
  }
  return {};
}

base::Result<std::string_view> decode_file_text(std::string_view bytes) {
  if (bytes.size() > kFileBytes) return base::fail("FILE_SIZE_LIMIT", 413);
  // NUL is valid UTF-8, so it needs a test of its own.
  if (!base::is_valid_utf8(bytes) || bytes.find('\0') != std::string_view::npos)
    return base::fail("INVALID_FILE_ENCODING", 400);
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  // Only the view moves forward; the caller's bytes stay as they are and must outlive the result.
  if (bytes.starts_with(bom)) bytes.remove_prefix(bom.size());
  return bytes;
}

}  // namespace korvel::server::files
