// The page the window shows: every file of the chat/ build output ("index.html",
// "assets/..."), defined by the source the build generates (cmake/KorvelEmbed.cmake).
#pragma once

#include <span>

#include "korvel/base/embedded_files.hpp"

namespace korvel::chat::shell {

std::span<const base::EmbeddedFile> page_files();

}  // namespace korvel::chat::shell
