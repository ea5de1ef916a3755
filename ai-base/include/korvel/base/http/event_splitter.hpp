// Takes server-sent events out of a streamed body's bytes as they arrive. Where an event ends
// is the caller's rule: at the first "\n\n" of the pending bytes or, when there is none, at
// the first "\r\n\r\n" (`EventEnd::lf_pair_first`), or at whichever of the two begins
// earlier (`EventEnd::earliest`). Only the bytes after the last whole event stay pending, and
// each search resumes where the one before stopped, so every byte is looked at a bounded
// number of times. One owner; not for several threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"

namespace korvel::base::http {

enum class EventEnd { lf_pair_first, earliest };

class EventSplitter {
 public:
  // `limit`: the most bytes of one event, its blank line not counted. `too_long`: the error
  // of an event above it.
  EventSplitter(std::size_t limit, EventEnd end, Error too_long)
      : limit_(limit), end_(end), too_long_(std::move(too_long)) {}

  void append(std::string_view piece);

  // The next whole event without its blank line (valid until the next call), none when more
  // bytes are needed, or `too_long` for an event above the limit, or pending bytes that can
  // no longer end within it.
  Result<std::optional<std::string_view>> next();

  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::size_t limit_;
  EventEnd end_;
  Error too_long_;
  std::string buffer_;
  std::size_t start_ = 0;     // bytes before this were handed out
  std::size_t searched_ = 0;  // pending bytes known to hold no separator start
};

}  // namespace korvel::base::http
