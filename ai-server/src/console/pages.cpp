/*
 * Holds the fixed list of console page paths, for testing a single path and for handing out the
 * whole list.
 */
#include "korvel/server/console/pages.hpp"

#include <algorithm>
#include <array>

namespace korvel::server::console {
namespace {

constexpr std::array<std::string_view, 19> kConsolePages = {
    "/",
    "/overview",
    "/models",
    "/models/mine",
    "/models/catalog",
    "/queue",
    "/queue/history",
    "/security",
    "/settings",
    "/settings/general",
    "/settings/server",
    "/settings/https",
    "/settings/storage",
    "/settings/security",
    "/login",
    "/updates",
    "/updates/history",
    "/about",
    "/about/licenses",
};

}  // namespace

bool is_console_page(std::string_view path) {
  // Paths are compared whole, so "/models" matches but "/models/" and "/models?x=1" do not.
  return std::ranges::find(kConsolePages, path) != kConsolePages.end();
}

std::span<const std::string_view> console_pages() {
  return kConsolePages;
}

}  // namespace korvel::server::console
