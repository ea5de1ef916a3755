/*
 * Copies an answer head while leaving out named fields whose value holds control bytes. The head
 * is cut into lines, each field is grouped with its continuation lines, and a group is kept or
 * dropped whole. The result is empty both when nothing was dropped and when the head does not
 * split into complete lines, so the caller then goes on with the head it has.
 */
#include "answer_head.hpp"

#include <algorithm>
#include <vector>

#include "korvel/base/text_case.hpp"

namespace korvel::base::http::detail {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The lines were cut at full line ends, so a byte found here is a lone one.
bool breaks_framing(std::string_view line) {
  return line.find_first_of("\r\n") != std::string_view::npos;
}

bool holds_control(std::string_view line) {
  return std::ranges::any_of(line, [](char c) {
    // Without the cast, a signed char from 0x80 up would be negative and pass for a control byte.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

}  // namespace

std::optional<std::string> without_unusable_fields(std::string_view head,
                                                   std::span<const std::string> names) {
  // The lines of the head, each without its line end; the last is the blank one.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = head.find(kLineEnd, at);
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(head.substr(at, end - at));
    at = end + kLineEnd.size();
  }
  std::string kept;
  bool dropped = false;
  // The status line is no field.
  for (std::size_t i = 0; i < lines.size();) {
    // A field and the continuation lines that follow it.
    std::size_t next = i + 1;
    if (i > 0)
      while (next < lines.size() && !lines[next].empty() &&
             (lines[next].front() == ' ' || lines[next].front() == '\t'))
        ++next;
    const std::string_view first = lines[i];
    const std::size_t colon = first.find(':');
    bool drop = false;
    if (i > 0 && colon != std::string_view::npos &&
        std::ranges::any_of(
            names, [&](const std::string& n) { return iequal(n, first.substr(0, colon)); })) {
      bool control = false;
      bool framing = false;
      // A lone carriage return or line feed also counts as a control byte, so framing is tracked
      // apart and overrules the drop wherever in the group it occurs.
      for (std::size_t k = i; k < next; ++k) {
        const std::string_view value = k == i ? lines[k].substr(colon + 1) : lines[k];
        framing = framing || breaks_framing(value);
        control = control || holds_control(value);
      }
      drop = control && !framing;
    }
    if (drop) {
      dropped = true;
    } else {
      for (std::size_t k = i; k < next; ++k) {
        kept += lines[k];
        kept += kLineEnd;
      }
    }
    i = next;
  }
  if (!dropped) return std::nullopt;
  return kept;
}

}  // namespace korvel::base::http::detail
