// The basic URL parser's state machine, with or without a base URL, without state overrides.
#include <cstdint>
#include <string>
#include <vector>

#include "host_parser.hpp"
#include "korvel/base/text_case.hpp"
#include "korvel/base/url.hpp"
#include "korvel/base/utf8.hpp"

namespace korvel::base {
namespace {

using url_detail::append_encoded;
using url_detail::EncodeSet;

// Negative, so it can't equal an input byte, which run() widens through unsigned char to 0 to 255.
constexpr int kEof = -1;

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The encoded spellings count too. They reach this test intact because append_encoded leaves '%'
// alone, so "%2E" acts as ".".
bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Accepts the '|' spelling as well; the path state rewrites it to ':' before storing it as a first
// segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// A drive letter that is the whole of `s` or is followed by a separator.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// The segments of a serialised, non-opaque path: "/a/b" gives {"a", "b"}, "/" gives {""}.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  while (path.starts_with('/')) {
    path.remove_prefix(1);
    const auto end = path.find('/');
    // `end` may be npos, which makes substr take the rest. The next slash stays in `path` so that
    // a trailing one gives an empty segment: "/a/" becomes {"a", ""}.
    segments.emplace_back(path.substr(0, end));
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
  }
  return segments;
}

// Strips leading and trailing C0 controls and spaces, and removes tabs and newlines.
std::string preprocess(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
    input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// Walks the cleaned input one byte at a time, with step() acting on state_ and either consuming
// the byte or moving p_ back so that the next state sees it again. Text collects in buffer_, path
// pieces in segments_ and finished parts in url_. An object serves one run(), which moves url_ out
// at the end. base_ is borrowed and may be null.
class Parser {
 public:
  Parser(std::string input, const Url* base)
      : in_(std::move(input)), n_(std::ssize(in_)), base_(base) {}

  std::optional<Url> run() {
    for (p_ = 0;; ++p_) {
      const int c = p_ < n_ ? static_cast<unsigned char>(in_[static_cast<std::size_t>(p_)]) : kEof;
      if (!step(c)) return std::nullopt;
      if (p_ >= n_) break;
    }
    // An opaque path was written straight into url_.path; otherwise the path exists solely as
    // segments until this point.
    if (!url_.opaque_path) {
      url_.path.clear();
      for (const auto& segment : segments_) {
        url_.path.push_back('/');
        url_.path += segment;
      }
    }
    return std::move(url_);
  }

 private:
  bool special() const { return special_; }
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < in_.size() ? std::string_view(in_).substr(next) : std::string_view();
  }
  // A backslash ends a part just for special schemes; elsewhere it is ordinary data.
  bool is_end(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }

  // What the code points from p_ on start with.
  std::string_view from_here() const {
    return p_ < n_ ? std::string_view(in_).substr(static_cast<std::size_t>(p_))
                   : std::string_view();
  }

  void take_authority_of_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  void take_scheme_of_base() {
    url_.scheme = base_->scheme;
    special_ = is_special_scheme(url_.scheme);
  }

  // A lone drive letter is kept in a file URL: with segments_ {"C:"}, ".." leaves it in place. On
  // an empty list this does nothing.
  void shorten_path() {
    if (url_.scheme == "file" && segments_.size() == 1 &&
        is_normalized_windows_drive_letter(segments_[0]))
      return;
    if (!segments_.empty()) segments_.pop_back();
  }

  // One run of the state machine for the code point `c` at p_; false on failure.
  bool step(int c) {
    switch (state_) {
      case State::scheme_start:
        if (!is_alpha(c)) {
          if (!base_) return false;
          state_ = State::no_scheme;
          // The loop's ++p_ undoes this, so no_scheme reads the same character. The other --p_
          // lines work alike.
          --p_;
          return true;
        }
        buffer_.push_back(ascii_lower(static_cast<char>(c)));
        state_ = State::scheme;
        return true;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          return true;
        }
        if (c != ':') {
          if (!base_) return false;
          // Not a scheme after all: the input is read again from its start as a reference.
          buffer_.clear();
          state_ = State::no_scheme;
          p_ = -1;
          return true;
        }
        url_.scheme = std::move(buffer_);
        buffer_.clear();
        special_ = is_special_scheme(url_.scheme);
        if (url_.scheme == "file") {
          state_ = State::file;
        } else if (special_ && base_ && base_->scheme == url_.scheme) {
          state_ = State::special_relative_or_authority;
        } else if (special_) {
          state_ = State::special_authority_slashes;
        } else if (remaining().starts_with('/')) {
          state_ = State::path_or_authority;
          // Skips the slash that remaining() has just seen, so the next state looks at the
          // character after it.
          ++p_;
        } else {
          url_.opaque_path = true;
          state_ = State::opaque_path;
        }
        return true;

      case State::no_scheme:
        // A base with an opaque path, such as "mailto:x", has no hierarchy to resolve against, so
        // just a fragment can be applied; even an empty reference fails.
        if (!base_ || (base_->opaque_path && c != '#')) return false;
        if (base_->opaque_path) {
          take_scheme_of_base();
          url_.path = base_->path;
          url_.opaque_path = true;
          url_.query = base_->query;
          url_.fragment = std::string();
          state_ = State::fragment;
        } else {
          state_ = base_->scheme == "file" ? State::file : State::relative;
          --p_;
        }
        return true;

      case State::special_relative_or_authority:
        if (c == '/' && remaining().starts_with('/')) {
          state_ = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state_ = State::relative;
          --p_;
        }
        return true;

      case State::relative:
        take_scheme_of_base();
        if (is_slash(c)) {
          state_ = State::relative_slash;
          return true;
        }
        // Start from the base and undo what the reference replaces. An empty reference keeps path
        // and query, "?" and "#" keep the path, and other text drops the query and the last
        // segment.
        take_authority_of_base();
        segments_ = path_segments(base_->path);
        url_.query = base_->query;
        if (c == '?') {
          url_.query = std::string();
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = State::fragment;
        } else if (c != kEof) {
          url_.query.reset();
          shorten_path();
          state_ = State::path;
          --p_;
        }
        return true;

      case State::relative_slash:
        if (special_ && (c == '/' || c == '\\')) {
          state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state_ = State::authority;
        } else {
          // segments_ is still empty, so "/x" keeps the base's authority and replaces its whole
          // path.
          take_authority_of_base();
          state_ = State::path;
          --p_;
        }
        return true;

      case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        return true;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --p_;
        }
        return true;

      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --p_;
        }
        return true;

      case State::authority:
        if (c == '@') {
          // Not the last '@' after all: the earlier one was data, so it goes back in encoded.
          // "a@b@h" gives the user name "a%40b" and host "h".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (const char b : buffer_) {
            // The first ':' splits user name from password; later ones are encoded as part of the
            // password. The flag is a member because the credentials may arrive in several pieces.
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username,
                           static_cast<unsigned char>(b), EncodeSet::userinfo);
          }
          buffer_.clear();
        } else if (is_end(c)) {
          if (at_sign_seen_ && buffer_.empty()) return false;
          // What follows the last '@' is the host and port, not yet parsed as such. Go back over
          // it, plus one for the loop's ++p_, and let the host state read it again.
          p_ -= std::ssize(buffer_) + 1;
          buffer_.clear();
          state_ = State::host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::host:
        // Colons within brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          auto host = url_detail::parse_host(buffer_, !special_);
          if (!host) return false;
          url_.host = std::move(host);
          buffer_.clear();
          state_ = State::port;
        } else if (is_end(c)) {
          --p_;
          if (special_ && buffer_.empty()) return false;
          auto host = url_detail::parse_host(buffer_, !special_);
          if (!host) return false;
          url_.host = std::move(host);
          buffer_.clear();
          state_ = State::path_start;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::port:
        if (is_digit(c)) {
          // Leading zeros are allowed, so count the value, not the digits.
          port_value_ = port_value_ * 10 + static_cast<std::uint32_t>(c - '0');
          if (port_value_ > 65535) return false;
          buffer_.push_back(static_cast<char>(c));
          return true;
        }
        if (!is_end(c)) return false;
        if (!buffer_.empty()) {
          const auto port = static_cast<std::uint16_t>(port_value_);
          if (default_port(url_.scheme) == port) {
            url_.port.reset();
          } else {
            url_.port = port;
          }
          buffer_.clear();
        }
        state_ = State::path_start;
        --p_;
        return true;

      case State::file:
        url_.scheme = "file";
        special_ = true;
        url_.host = std::string();
        if (c == '/' || c == '\\') {
          state_ = State::file_slash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          segments_ = path_segments(base_->path);
          url_.query = base_->query;
          if (c == '?') {
            url_.query = std::string();
            state_ = State::query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::fragment;
          } else if (c != kEof) {
            url_.query.reset();
            // A drive letter starts a path of its own rather than one below the base's.
            if (!starts_with_windows_drive_letter(from_here())) {
              shorten_path();
            } else {
              segments_.clear();
            }
            state_ = State::path;
            --p_;
          }
        } else {
          state_ = State::path;
          --p_;
        }
        return true;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state_ = State::file_host;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            // "/x" against a path on a drive stays on that drive.
            const auto base_segments = path_segments(base_->path);
            if (!starts_with_windows_drive_letter(from_here()) && !base_segments.empty() &&
                is_normalized_windows_drive_letter(base_segments[0]))
              segments_.push_back(base_segments[0]);
          }
          state_ = State::path;
          --p_;
        }
        return true;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state_ = State::path;
          } else if (buffer_.empty()) {
            url_.host = std::string();
            state_ = State::path_start;
          } else {
            auto host = url_detail::parse_host(buffer_, false);
            if (!host) return false;
            if (*host == "localhost") host->clear();
            url_.host = std::move(host);
            buffer_.clear();
            state_ = State::path_start;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::path_start:
        if (special_) {
          state_ = State::path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query = std::string();
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = State::fragment;
        } else if (c != kEof) {
          state_ = State::path;
          if (c != '/') --p_;
        }
        return true;

      case State::path:
        if (is_end(c)) {
          if (is_double_dot(buffer_)) {
            // Going up at the end of the path leaves a trailing slash: "/a/b/.." drops b and adds
            // an empty segment, giving "/a/". Before a slash nothing is added, since the next
            // segment will follow.
            shorten_path();
            if (!is_slash(c)) segments_.emplace_back();
          } else if (is_single_dot(buffer_) && !is_slash(c)) {
            segments_.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer_))
              buffer_[1] = ':';
            segments_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query = std::string();
            state_ = State::query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::fragment;
          }
        } else {
          append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
        }
        return true;

      case State::opaque_path:
        if (c == '?') {
          url_.query = std::string();
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so that it survives.
          const auto rest = remaining();
          url_.path += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url_.path, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        return true;

      case State::query:
        if (c == '#') {
          url_.fragment = std::string();
          state_ = State::fragment;
        } else if (c != kEof) {
          // url_.query is dereferenced, so a transition into this state must have assigned it
          // first; the same holds for url_.fragment and the fragment state.
          append_encoded(*url_.query, static_cast<unsigned char>(c),
                         special_ ? EncodeSet::special_query : EncodeSet::query);
        }
        return true;

      case State::fragment:
        if (c != kEof) {
          append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        }
        return true;
    }
    return false;
  }

  std::string in_;
  std::ptrdiff_t n_;
  const Url* base_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::scheme_start;
  // Shared by the states in turn: scheme, credentials, host, port digits, then one path segment at
  // a time. It has to be empty when a new part begins; the drive letter passed from file_host to
  // path is the exception.
  std::string buffer_;
  Url url_;
  std::vector<std::string> segments_;
  // Cached is_special_scheme(url_.scheme); update it wherever the scheme is set.
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::uint32_t port_value_ = 0;
};

}  // namespace

std::optional<Url> parse_url(std::string_view input) {
  // Checked first: the parser works on bytes and would percent-encode broken sequences as they
  // are.
  if (!is_valid_utf8(input)) return std::nullopt;
  return Parser(preprocess(input), nullptr).run();
}

// `base` is needed during the call alone, since the Parser holding its address is a temporary. A
// reference that has its own scheme may ignore it.
std::optional<Url> parse_url(std::string_view input, const Url& base) {
  if (!is_valid_utf8(input)) return std::nullopt;
  return Parser(preprocess(input), &base).run();
}

}  // namespace korvel::base
