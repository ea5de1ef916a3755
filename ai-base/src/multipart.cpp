/*
 * Parses a multipart/form-data body that arrives in chunks of any size and hands its parts to a
 * MultipartHandler. multipart_boundary takes the boundary from the content type, and the parser is
 * built with it. feed() adds bytes to pending_ and runs step() until more input is needed; for
 * each part the handler gets begin_part, then its bytes, then end_part. finish() must follow the
 * last chunk to detect a body that was cut off. The first error is final: it is kept in error_ and
 * returned by later calls.
 */
#include "korvel/base/multipart.hpp"

#include <algorithm>
#include <utility>

#include "korvel/base/text_case.hpp"

namespace korvel::base {
namespace {

constexpr std::string_view kCrlf = "\r\n";
// RFC 2046 allows a boundary of at most 70 characters.
constexpr std::size_t kBoundaryMost = 70;

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

// RFC 9110 tchar.
bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A byte that may stand in a header line: tab, visible ASCII, space, and any byte of a
// non-ASCII character (clients send file names as raw UTF-8).
bool is_field_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal with three iterators would read past a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  return text;
}

void skip_space(std::string_view& text) {
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
}

// How a quoted value comes out: unescaped as RFC 9110 has it (a backslash takes the next byte
// as it is), or exactly as it stands between its quotes.
enum class Quoted { unescaped, as_sent };

// A quoted string (a backslash escapes the next byte, also in an as-sent value, whose end it
// may not be) or a bare value (any run of bytes without white space, controls, ';' or '"');
// what is left follows it.
std::optional<std::string> read_value(std::string_view& text, Quoted quoted) {
  std::string value;
  if (!text.empty() && text.front() == '"') {
    for (std::size_t i = 1; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        // Replaces the unescaped bytes gathered so far with the raw ones: "a\"b" gives a\"b here,
        // but a"b when unescaped.
        if (quoted == Quoted::as_sent) value.assign(text.substr(1, i - 1));
        text.remove_prefix(i + 1);
        return value;
      }
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape, and the string cannot be closed any
        // more.
        if (++i == text.size()) return std::nullopt;
        value.push_back(text[i]);
        continue;
      }
      value.push_back(c);
    }
    return std::nullopt;  // no closing quote
  }
  std::size_t length = 0;
  while (length < text.size()) {
    const char c = text[length];
    if (is_space(c) || c == ';' || c == '"' || !is_field_char(c)) break;
    ++length;
  }
  // A bare value needs at least one byte, whereas a quoted "" gives an empty string.
  if (length == 0) return std::nullopt;
  value.assign(text.substr(0, length));
  text.remove_prefix(length);
  return value;
}

// Reads the parameters that follow a value: `; name=value` pairs, names lower-cased. A lone
// ";" at the end is tolerated. False when the text does not parse or `take` refuses a pair.
template <class Take>
bool read_parameters(std::string_view text, Quoted quoted, Take take) {
  // Each round takes one pair: from `; Name="a"; x=b` the first calls take with name and a, and
  // leaves `; x=b`. Anything but ';' after a value ends in false, and so does an empty pair as in
  // ";;".
  for (;;) {
    skip_space(text);
    if (text.empty()) return true;
    if (text.front() != ';') return false;
    text.remove_prefix(1);
    skip_space(text);
    if (text.empty()) return true;
    std::size_t length = 0;
    while (length < text.size() && is_token_char(text[length]))
      ++length;
    if (length == 0) return false;
    const std::string name = ascii_lower(text.substr(0, length));
    text.remove_prefix(length);
    skip_space(text);
    if (text.empty() || text.front() != '=') return false;
    text.remove_prefix(1);
    skip_space(text);
    auto value = read_value(text, quoted);
    if (!value || !take(name, std::move(*value))) return false;
  }
}

bool is_boundary_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Where the bytes that could still begin `delimiter` start in `view`: its size when none
// could.
std::size_t held_back_from(std::string_view view, std::string_view delimiter) {
  // Callers have already searched for the whole delimiter, so at most its size less one can be
  // pending at the end. With delimiter CRLF--X (5 bytes) and view abcCRLF- (6 bytes) the scan
  // starts at 2 and returns 3, where the CR stands.
  const std::size_t first = view.size() > delimiter.size() ? view.size() - delimiter.size() + 1 : 0;
  for (std::size_t k = first; k < view.size(); ++k) {
    if (view[k] == '\r' && delimiter.starts_with(view.substr(k))) return k;
  }
  return view.size();
}

}  // namespace

Error invalid_multipart_error() {
  // Parse faults share this one error; which MultipartFault it was is kept apart in fault_.
  return Error{"INVALID_MULTIPART", 400};
}

Result<std::string> multipart_boundary(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  // Without a semicolon substr takes the whole text; the type may then match, but the missing
  // boundary is still refused below.
  if (!equals_ignoring_case(trim(content_type.substr(0, semicolon)), "multipart/form-data"))
    return std::unexpected(invalid_multipart_error());
  std::optional<std::string> boundary;
  bool twice = false;
  const bool parsed = semicolon != std::string_view::npos &&
                      read_parameters(content_type.substr(semicolon), Quoted::unescaped,
                                      [&](const std::string& name, std::string value) {
                                        if (name != "boundary") return true;
                                        // Two boundaries would leave it open which one splits the
                                        // body, so a repeat is refused below even if both are
                                        // equal.
                                        if (boundary) twice = true;
                                        boundary = std::move(value);
                                        return true;
                                      });
  // The empty test must stand before back(), which needs at least one character.
  if (!parsed || twice || !boundary || boundary->empty() || boundary->size() > kBoundaryMost ||
      boundary->back() == ' ' || !std::ranges::all_of(*boundary, is_boundary_char)) {
    return std::unexpected(invalid_multipart_error());
  }
  return std::move(*boundary);
}

// The CRLF belongs to the delimiter, so the line break before a boundary line is not delivered as
// part of the content.
MultipartParser::MultipartParser(std::string_view boundary, MultipartLimits limits)
    : delimiter_("\r\n--" + std::string(boundary)), limits_(limits) {
  // The first delimiter may open the body: read it as if a line break came before.
  pending_ = kCrlf;
}

// For faults in the body itself. Errors that come from the handler go straight to stop() and leave
// fault_ as it was.
std::unexpected<Error> MultipartParser::refuse(MultipartFault fault) {
  fault_ = fault;
  return stop(invalid_multipart_error());
}

// Ends the parse for good and frees both buffers. Any view into pending_, such as rest in feed(),
// dangles afterwards, so callers must return at once without touching it.
std::unexpected<Error> MultipartParser::stop(Error error) {
  state_ = State::failed;
  error_ = std::move(error);
  pending_.clear();
  pending_.shrink_to_fit();
  collected_.clear();
  collected_.shrink_to_fit();
  return std::unexpected(error_);
}

Result<void> MultipartParser::feed(std::string_view bytes, MultipartHandler& handler) {
  if (state_ == State::failed) return std::unexpected(error_);
  // Whatever follows the closing delimiter line is ignored, not stored.
  if (state_ == State::epilogue) return {};
  pending_.append(bytes);
  // The handler is given views into pending_, which hold only during the call.
  std::string_view rest = pending_;
  for (;;) {
    // True means that the state advanced or a line was read and another step may succeed; false
    // means that the rest needs more bytes.
    auto moved = step(handler, rest);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved) break;
  }
  // Consumed bytes are dropped once per call, not once per step, so the tail is moved only one
  // time. What stays is an undecided remainder for the next chunk.
  pending_.erase(0, pending_.size() - rest.size());
  return {};
}

Result<void> MultipartParser::finish() {
  if (state_ == State::failed) return std::unexpected(error_);
  if (done()) return {};
  // Still in the preamble means that not even a first delimiter was found. refuse() also makes any
  // later feed() fail.
  return refuse(state_ == State::preamble ? MultipartFault::no_delimiter
                                          : MultipartFault::unterminated);
}

Result<bool> MultipartParser::step(MultipartHandler& handler, std::string_view& rest) {
  switch (state_) {
    case State::preamble: {
      const auto found = rest.find(delimiter_);
      if (found == std::string_view::npos) {
        // Text before the first delimiter is discarded, except for a tail that could be the start
        // of one.
        rest.remove_prefix(held_back_from(rest, delimiter_));
        return false;
      }
      rest.remove_prefix(found + delimiter_.size());
      state_ = State::after_delimiter;
      return true;
    }
    case State::after_delimiter:
      return after_delimiter(handler, rest);
    case State::padding:
    case State::close_padding:
      return padding(handler, rest);
    case State::headers:
      return header_line(handler, rest);
    case State::body:
      return body(handler, rest);
    case State::epilogue:
      rest = {};
      return false;
    case State::failed:
      break;
  }
  return std::unexpected(error_);
}

Result<bool> MultipartParser::after_delimiter(MultipartHandler& handler, std::string_view& rest) {
  if (rest.empty()) return false;
  if (rest.front() == '-') {
    // A single '-' may be half of the closing "--", so the decision waits for the next byte.
    if (rest.size() < 2) return false;
    if (rest[1] != '-') return refuse(MultipartFault::junk_after_delimiter);
    rest.remove_prefix(2);
    // The closing "--" settles that the last part is complete, so the handler hears of it before
    // the padding is read.
    if (auto ended = end_part(handler); !ended) return std::unexpected(ended.error());
    state_ = State::close_padding;
    return true;
  }
  // With boundary X, a line that begins with --Xyz is refused rather than taken as content. The
  // accepted byte is left in place for padding() to consume.
  if (!is_space(rest.front()) && rest.front() != '\r')
    return refuse(MultipartFault::junk_after_delimiter);
  state_ = State::padding;
  return true;
}

// RFC 2046's transport padding after a delimiter, then CRLF. After the closing delimiter the
// body may also simply end.
Result<bool> MultipartParser::padding(MultipartHandler& handler, std::string_view& rest) {
  skip_space(rest);
  if (rest.empty()) return false;
  // A CR as the last byte so far passes this test and waits below for its LF.
  if (rest.front() != '\r' || (rest.size() >= 2 && rest[1] != '\n'))
    return refuse(MultipartFault::junk_after_delimiter);
  if (rest.size() < 2) return false;
  rest.remove_prefix(kCrlf.size());
  if (state_ == State::close_padding) {
    state_ = State::epilogue;
    return true;
  }
  // Only now is the delimiter line known to be well formed, so the previous part ends here. After
  // the first delimiter there is none and the call does nothing.
  if (auto ended = end_part(handler); !ended) return std::unexpected(ended.error());
  state_ = State::headers;
  // The header limit and the record of seen fields apply to one part, so they start afresh.
  header_bytes_ = 0;
  part_ = MultipartPart{};
  disposition_seen_ = false;
  return true;
}

Result<bool> MultipartParser::header_line(MultipartHandler& handler, std::string_view& rest) {
  const auto end = rest.find(kCrlf);
  // At least one byte of the line is still to come, hence >= in the test. With a limit of 100 and
  // 90 bytes counted, 10 more without a full CRLF would make 101 or more, while 9 that end in CR
  // can still make exactly 100.
  if (end == std::string_view::npos) {
    // The line, with its CRLF still to come, would not fit.
    if (header_bytes_ + rest.size() >= limits_.header_bytes)
      return refuse(MultipartFault::header_too_long);
    return false;
  }
  // Counts every header line of the part with its CRLF, the blank one included.
  header_bytes_ += end + kCrlf.size();
  if (header_bytes_ > limits_.header_bytes) return refuse(MultipartFault::header_too_long);
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + kCrlf.size());
  if (!line.empty()) {
    if (auto read = header_field(line); !read) return std::unexpected(read.error());
    return true;
  }
  // The blank line ends the headers. A part without Content-Disposition gets here too, with no
  // name or filename set; the handler's answer fixes how the body is delivered.
  auto delivery = handler.begin_part(part_);
  if (!delivery) return stop(delivery.error());
  delivery_ = *delivery;
  collected_.clear();
  state_ = State::body;
  return true;
}

// The line must not be empty, as front() is read at once; header_line passes only lines with
// content.
Result<void> MultipartParser::header_field(std::string_view line) {
  // Folded lines (RFC 9110 obs-fold), bare CR or LF and other controls are refused.
  if (is_space(line.front()) || !std::ranges::all_of(line, is_field_char))
    return refuse(MultipartFault::malformed_header);
  const auto colon = line.find(':');
  // A space before the colon is refused as well, since it is not a token character.
  if (colon == std::string_view::npos || colon == 0 ||
      !std::ranges::all_of(line.substr(0, colon), is_token_char)) {
    return refuse(MultipartFault::malformed_header);
  }
  const std::string_view field = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (equals_ignoring_case(field, "content-type")) {
    if (part_.content_type) return refuse(MultipartFault::malformed_header);
    part_.content_type = std::string(value);
    return {};
  }
  // Other fields need only be well formed; their content is ignored.
  if (!equals_ignoring_case(field, "content-disposition")) return {};
  if (disposition_seen_) return refuse(MultipartFault::malformed_header);
  disposition_seen_ = true;
  const auto semicolon = value.find(';');
  if (!equals_ignoring_case(trim(value.substr(0, semicolon)), "form-data"))
    return refuse(MultipartFault::malformed_header);
  if (semicolon == std::string_view::npos) return {};
  // Names reach the handler as sent, so that its rules judge what the client wrote.
  const bool parsed = read_parameters(
      value.substr(semicolon), Quoted::as_sent, [&](const std::string& name, std::string text) {
        std::optional<std::string>* slot = name == "name"       ? &part_.name
                                           : name == "filename" ? &part_.filename
                                                                : nullptr;
        // Unknown parameters, filename* among them, are skipped without an error.
        if (slot == nullptr) return true;
        if (*slot) return false;  // given twice
        *slot = std::move(text);
        return true;
      });
  if (!parsed) return refuse(MultipartFault::malformed_header);
  return {};
}

Result<bool> MultipartParser::body(MultipartHandler& handler, std::string_view& rest) {
  const auto found = rest.find(delimiter_);
  if (found == std::string_view::npos) {
    // From abcCRLF only abc is delivered and the CRLF is held. If --X follows, the two form the
    // delimiter; if d follows, CRLFd goes out as content.
    const auto safe = held_back_from(rest, delimiter_);
    if (auto delivered = deliver(handler, rest.substr(0, safe)); !delivered)
      return std::unexpected(delivered.error());
    rest.remove_prefix(safe);
    return false;
  }
  if (auto delivered = deliver(handler, rest.substr(0, found)); !delivered)
    return std::unexpected(delivered.error());
  rest.remove_prefix(found + delimiter_.size());
  state_ = State::after_delimiter;
  // Marks a part whose content is complete but whose end is not yet reported. If the delimiter
  // line then proves malformed, the handler gets no end_part for it.
  part_open_ = true;
  return true;
}

Result<void> MultipartParser::end_part(MultipartHandler& handler) {
  if (!part_open_) return {};
  // Cleared before the handler is called, so a part is reported as ended at most once.
  part_open_ = false;
  // Hands over the collected text and leaves collected_ empty; for a part delivered in pieces the
  // text is empty.
  auto ended = handler.end_part(std::exchange(collected_, {}));
  if (!ended) return stop(ended.error());
  return {};
}

Result<void> MultipartParser::deliver(MultipartHandler& handler, std::string_view bytes) {
  // Spares the handler calls with nothing in them, as when a chunk holds only the start of a
  // delimiter.
  if (bytes.empty()) return {};
  if (delivery_ == PartDelivery::collect) {
    // collected_ never exceeds the limit, so the subtraction cannot wrap, whereas a sum of sizes
    // might. With a limit of 10 and 8 collected, 2 more bytes fit and 3 are refused.
    if (bytes.size() > limits_.collect_bytes - collected_.size())
      return refuse(MultipartFault::collect_too_long);
    collected_.append(bytes);
    return {};
  }
  // collect_bytes does not apply here: a handler that takes the bytes as they come must set its
  // own limit.
  auto taken = handler.part_bytes(bytes);
  if (!taken) return stop(taken.error());
  return {};
}

}  // namespace korvel::base
