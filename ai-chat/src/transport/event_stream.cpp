/*
 * Turns the arriving pieces of an event stream into the data text of its events, with limits on
 * the size of one event and of the whole stream.
 */
#include "korvel/chat/transport/event_stream.hpp"

#include "korvel/base/unicode_text.hpp"
#include "korvel/base/utf8.hpp"

namespace korvel::chat::transport {

ResponseEventReader::ResponseEventReader()
    : splitter_(kMaxEventBytes, base::http::EventEnd::earliest,
                Error{"INVALID_RESPONSE_STREAM", 0}) {}

Result<void> ResponseEventReader::feed(std::string_view piece) {
  // Counts the whole stream, not one event, and is checked before the piece is buffered.
  received_ += piece.size();
  if (received_ > kMaxStreamBytes) return std::unexpected(Error{"RESPONSE_TOO_LARGE", 0});
  splitter_.append(piece);
  return {};
}

Result<std::optional<std::string>> ResponseEventReader::next() {
  for (;;) {
    const auto event = KORVEL_TRY(splitter_.next());
    if (!event) return std::nullopt;
    if (!base::is_valid_utf8(*event)) return std::unexpected(Error{"INVALID_RESPONSE_STREAM", 0});
    std::string data = event_data(*event);
    // Events without data are skipped here, so an empty result means that no complete event is
    // waiting.
    if (!data.empty()) return data;
  }
}

std::string event_data(std::string_view event) {
  std::string joined;
  bool any = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = event.find('\n', start);
    std::string_view line = event.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data:")) {
      // `any` rather than a test for empty text keeps blank lines: "data:" then "data:x" gives
      // "\nx".
      if (any) joined += '\n';
      joined += base::trim_start_unicode_white_space(line.substr(5));
      any = true;
    }
    if (end == std::string_view::npos) return joined;
    start = end + 1;
  }
}

}  // namespace korvel::chat::transport
