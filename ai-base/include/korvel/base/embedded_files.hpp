// A set of files built into the program (a front-end's build output), answered from the
// program's read-only data. The build generates one function per set that returns its
// entries (cmake/KorvelEmbed.cmake); the bytes live as long as the program, so callers send
// them from where they lie. Immutable: any thread may read a set and look files up.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace korvel::base {

// One embedded file: its path relative to the set's top ("index.html", "assets/app.js";
// folders are only implied by the paths) and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

// The file of `files` whose path has the same segments as `path`: empty segments (repeated
// or trailing slashes) and "." segments do not count; ".." is an ordinary segment, so it
// matches nothing; letter case counts. None for a path that names no file (a folder names
// none).
std::optional<EmbeddedFile> find_embedded_file(std::span<const EmbeddedFile> files,
                                               std::string_view path);

// The content type a front-end's file is served with, chosen by the suffix of its path
// (letter case counts); "application/octet-stream" for an unknown one.
std::string_view embedded_file_type(std::string_view path);

}  // namespace korvel::base
