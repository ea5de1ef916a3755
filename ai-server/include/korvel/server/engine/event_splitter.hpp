// Takes the server-sent events of an engine's streamed reply out of its bytes as they arrive.
// An event ends at the first "\n\n" of the pending bytes, or, when there is none, at the
// first "\r\n\r\n". Only the bytes after the last whole event stay pending, and each search
// resumes where the one before stopped, so every byte is looked at a bounded number of
// times. One owner; not for several threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"

namespace korvel::server::engine {

class EventSplitter {
 public:
  // `limit`: the most bytes of one event, its blank line not counted.
  explicit EventSplitter(std::size_t limit) : limit_(limit) {}

  void append(std::string_view piece);

  // The next whole event without its blank line (valid until the next call), none when more
  // bytes are needed, or "INVALID_ENGINE_STREAM" 503 for an event above the limit, or pending
  // bytes that can no longer end within it.
  base::Result<std::optional<std::string_view>> next();

  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;     // bytes before this were handed out
  std::size_t searched_ = 0;  // pending bytes known to hold no separator start
};

}  // namespace korvel::server::engine
