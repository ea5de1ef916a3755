// The framing of a streamed Responses reply: its body's pieces in, the joined "data:" text
// of each event out. An event ends at the earlier of "\n\n" and "\r\n\r\n"; it must be UTF-8;
// its lines end at "\n" (one "\r" before it dropped); "data:" lines lose leading Unicode
// white space and are joined with "\n"; an event without data is skipped. One owner.
//
// Codes: RESPONSE_TOO_LARGE (over 32 MiB received), INVALID_RESPONSE_STREAM (an event over
// 8 MiB, 8 MiB without a separator, or an event that is not UTF-8).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/http/event_splitter.hpp"
#include "korvel/chat/store/error.hpp"

namespace korvel::chat::transport {

inline constexpr std::size_t kMaxEventBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMaxStreamBytes = 32 * 1024 * 1024;

class ResponseEventReader {
 public:
  ResponseEventReader();

  // Takes the next piece of the body.
  Result<void> feed(std::string_view piece);
  // The data of the next whole event; none until more bytes arrive.
  Result<std::optional<std::string>> next();

 private:
  base::http::EventSplitter splitter_;
  std::uint64_t received_ = 0;
};

// The joined "data:" text of one event's text (without its separator).
std::string event_data(std::string_view event);

}  // namespace korvel::chat::transport
