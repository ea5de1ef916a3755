#include "korvel/base/http/event_splitter.hpp"

#include <algorithm>

namespace korvel::base::http {
namespace {

constexpr std::string_view lf_end = "\n\n";
constexpr std::string_view crlf_end = "\r\n\r\n";

// Whether the end of `pending` may still grow into a separator that begins at or before
// `limit`.
bool may_end_within(std::string_view pending, std::size_t limit) {
  const std::size_t from = pending.size() - std::min(pending.size(), crlf_end.size() - 1);
  for (std::size_t at = from; at <= std::min(limit, pending.size() - 1); ++at) {
    const std::string_view tail = pending.substr(at);
    if (lf_end.starts_with(tail) || crlf_end.starts_with(tail)) return true;
  }
  return false;
}

}  // namespace

void EventSplitter::append(std::string_view piece) {
  // What was handed out goes once it is a good part of the buffer, not at every event.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_ += piece;
}

Result<std::optional<std::string_view>> EventSplitter::next() {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  if (rest.size() >= 2) {
    std::size_t end = rest.find(lf_end, searched_);
    std::size_t separator = lf_end.size();
    if ((end == std::string_view::npos || end_ == EventEnd::earliest) &&
        rest.size() >= crlf_end.size()) {
      // Under the earliest rule the CRLF pair wins only when it begins first.
      const std::size_t before =
          end == std::string_view::npos ? rest.size() : end + crlf_end.size() - 1;
      const std::size_t crlf = rest.substr(0, before).find(crlf_end, searched_);
      if (crlf != std::string_view::npos) {
        end = crlf;
        separator = crlf_end.size();
      }
    }
    if (end != std::string_view::npos) {
      if (end > limit_) return std::unexpected(too_long_);
      start_ += end + separator;
      searched_ = 0;
      return std::optional(rest.substr(0, end));
    }
    // Neither separator begins before the last three bytes.
    searched_ = rest.size() - std::min<std::size_t>(rest.size(), crlf_end.size() - 1);
  }
  // An event of the limit may still be waiting for the rest of its blank line.
  if (rest.size() > limit_ && !may_end_within(rest, limit_)) return std::unexpected(too_long_);
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<std::string_view>();
}

}  // namespace korvel::base::http
