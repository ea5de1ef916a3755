// The file types the server accepts as attached or uploaded text, in their fixed order: each
// a category, its extensions (lower case, no dot) and its MIME type. The table is constant
// data; any thread may read it.
#pragma once

#include <array>
#include <span>
#include <string_view>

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

}  // namespace korvel::server::files
