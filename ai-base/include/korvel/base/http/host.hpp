// Reading header text and the Host header of a request: a header value counts only when it
// is visible ASCII (or tabs), and a Host value only when, read as a URL of a given scheme, it
// names a bare host with an optional port. Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "korvel/base/url.hpp"

namespace korvel::base::http {

// The value when every byte is visible ASCII (0x20 to 0x7E) or a tab; none otherwise.
std::optional<std::string_view> visible_text(std::string_view value);

// The first header named `name`, as visible text; none when missing or not visible text.
std::optional<std::string_view> header_text(const boost::beast::http::fields& headers,
                                            std::string_view name);

// The first Host header read as "<scheme>://<value>", when that parses to a URL with a host,
// the path "/", and no query, fragment, user name or password; none otherwise.
std::optional<Url> parse_host_header(const boost::beast::http::fields& headers,
                                     std::string_view scheme);

}  // namespace korvel::base::http
