// The basic URL parser's state machine, without a base URL and without state overrides.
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

constexpr int kEof = -1;

enum class State {
  scheme_start,
  scheme,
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

bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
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

class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)), n_(std::ssize(in_)) {}

  std::optional<Url> run() {
    for (p_ = 0;; ++p_) {
      const int c = p_ < n_ ? static_cast<unsigned char>(in_[static_cast<std::size_t>(p_)]) : kEof;
      if (!step(c)) return std::nullopt;
      if (p_ >= n_) break;
    }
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
  bool is_end(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }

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
        if (!is_alpha(c)) return false;  // no scheme, and there is no base URL
        buffer_.push_back(ascii_lower(static_cast<char>(c)));
        state_ = State::scheme;
        return true;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          return true;
        }
        if (c != ':') return false;
        url_.scheme = std::move(buffer_);
        buffer_.clear();
        special_ = is_special_scheme(url_.scheme);
        if (url_.scheme == "file") {
          state_ = State::file;
        } else if (special_) {
          state_ = State::special_authority_slashes;
        } else if (remaining().starts_with('/')) {
          state_ = State::path_or_authority;
          ++p_;
        } else {
          url_.opaque_path = true;
          state_ = State::opaque_path;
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
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (const char b : buffer_) {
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
          p_ -= std::ssize(buffer_) + 1;
          buffer_.clear();
          state_ = State::host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::host:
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
        url_.host = std::string();
        if (c == '/' || c == '\\') {
          state_ = State::file_slash;
        } else {
          state_ = State::path;
          --p_;
        }
        return true;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state_ = State::file_host;
        } else {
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
  std::ptrdiff_t p_ = 0;
  State state_ = State::scheme_start;
  std::string buffer_;
  Url url_;
  std::vector<std::string> segments_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::uint32_t port_value_ = 0;
};

}  // namespace

std::optional<Url> parse_url(std::string_view input) {
  if (!is_valid_utf8(input)) return std::nullopt;
  return Parser(preprocess(input)).run();
}

}  // namespace korvel::base
