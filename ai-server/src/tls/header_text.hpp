// Header values that the TLS front parses as part of a URL must be visible ASCII or tabs.
#pragma once

#include <algorithm>
#include <string_view>

namespace korvel::server::tls::detail {

// True when every byte is 32 to 126 or a tab.
inline bool is_visible_header_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

}  // namespace korvel::server::tls::detail
