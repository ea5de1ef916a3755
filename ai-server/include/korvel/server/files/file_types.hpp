// The file types the server accepts as attached or uploaded text, in their fixed order: each
// a category, its extensions (lower case, no dot) and its MIME type; and the checks of a file
// name, a declared media type and a file's bytes against them. Constant data and pure
// functions; any thread may use them.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::files {

struct FileType {
  std::string_view category;
  std::span<const std::string_view> extensions;
  std::string_view mime_type;
};

namespace detail {
inline constexpr std::string_view text_extensions[] = {"txt", "text"};
inline constexpr std::string_view markdown_extensions[] = {"md", "markdown"};
inline constexpr std::string_view csv_extensions[] = {"csv"};
inline constexpr std::string_view tsv_extensions[] = {"tsv"};
inline constexpr std::string_view json_extensions[] = {"json"};
inline constexpr std::string_view xml_extensions[] = {"xml"};
inline constexpr std::string_view html_extensions[] = {"html", "htm"};
inline constexpr std::string_view code_extensions[] = {
    "c",   "h",     "cc",  "hh",  "cpp", "hpp", "cxx",  "cs",  "css", "go",  "java",
    "js",  "jsx",   "mjs", "ts",  "tsx", "py",  "rs",   "rb",  "php", "sql", "sh",
    "ps1", "swift", "kt",  "kts", "lua", "r",   "yaml", "yml", "toml"};
}  // namespace detail

inline constexpr std::array<FileType, 8> FILE_TYPES = {{
    {"text", detail::text_extensions, "text/plain"},
    {"markdown", detail::markdown_extensions, "text/markdown"},
    {"csv", detail::csv_extensions, "text/csv"},
    {"tsv", detail::tsv_extensions, "text/tab-separated-values"},
    {"json", detail::json_extensions, "application/json"},
    {"xml", detail::xml_extensions, "application/xml"},
    {"html", detail::html_extensions, "text/html"},
    {"code", detail::code_extensions, "text/plain"},
}};

// The table as a JSON array of {category, extensions, mime_type}, in table order.
base::json::JsonValue collect_file_type_values();

// The MIME type of the name's extension (after its last ".", in any ASCII case), or
// "INVALID_FILENAME" 400 for a name of 0 or more than 255 bytes, not UTF-8, or holding a
// control character, "/", ":" or "\\"; "UNSUPPORTED_FILE_TYPE" 400 for an extension not in
// the table (or none).
base::Result<std::string_view> file_type_from_filename(std::string_view name);

// Whether a client may declare `declared` for a file called `name`: the name's errors first,
// then the essence (before any ";", ASCII case and white space ignored) must be the name's
// MIME type, "text/plain", "application/octet-stream" or an alias of that type, else
// "UNSUPPORTED_FILE_TYPE" 400; every parameter must be charset=utf-8 (quoted or not), else
// "UNSUPPORTED_FILE_ENCODING" 400.
base::Result<void> check_declared_media_type(std::string_view name, std::string_view declared);

// The file's text: its bytes without a leading UTF-8 byte-order mark. "FILE_SIZE_LIMIT" 413
// past 4 MiB; "INVALID_FILE_ENCODING" 400 for bytes that are not UTF-8 or hold a NUL.
base::Result<std::string_view> decode_file_text(std::string_view bytes);

}  // namespace korvel::server::files
