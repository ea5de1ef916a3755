// URLs parsed by the WHATWG URL Standard's basic URL parser: absolute ones on their own, and
// references ("./", "../x", "?q", "//host/p") resolved against a base URL. For http and https
// the resolution agrees with RFC 3986's, but for the standard's repairs: a backslash is a
// slash, "%2e" is a dot, and "http:x" against an http base is a relative reference. Hosts
// come out serialised: domains lower-cased and in their ASCII (punycode) form, IPv4 in dotted
// decimal, IPv6 compressed in brackets. A `Url` is a plain value owned by its holder; the
// functions are pure and any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::base {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;      // serialised; empty for "file:///" and "sc:///"
  std::optional<std::uint16_t> port;    // none when absent or equal to the scheme's default
  std::string path;                     // serialised ("/a/b", or the opaque path as it stands)
  bool opaque_path = false;             // "mailto:x", "data:,x": no "/" after the scheme
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The URL serialiser's output; parse_url(href()) gives the same URL back.
  std::string href() const;
  // The explicit port, else the scheme's default port, else none.
  std::optional<std::uint16_t> port_or_default() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input` (UTF-8) as an absolute URL. Leading and trailing C0 controls and spaces are
// stripped and tabs and newlines removed first. None when the standard says failure, and
// for input that is not valid UTF-8.
std::optional<Url> parse_url(std::string_view input);

// Parses `input` against `base`: a URL with a scheme of its own stands as it is (but for a
// special base's own scheme, as above), anything else is resolved against `base`. The same
// clean-up comes first. None when the standard says failure (a reference other than "#..."
// against an opaque path, such as "mailto:x"), and for input that is not valid UTF-8.
std::optional<Url> parse_url(std::string_view input, const Url& base);

// 80 for http and ws, 443 for https and wss, 21 for ftp, else none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True for the special schemes: http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

}  // namespace korvel::base
