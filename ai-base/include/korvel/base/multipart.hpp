// A streaming reader of multipart/form-data bodies (RFC 7578 over the framing of RFC 2046).
//
// `multipart_boundary` takes the boundary out of a request's content type. A
// `MultipartParser` is then fed the body in pieces of any size, down to one byte, and reports
// each part to a `MultipartHandler`: its header (`name`, `filename`, content type), then its
// bytes. A part the handler streams reaches it piece by piece as the bytes arrive, so a file
// is never held whole; a part it collects is handed over whole at its end, up to the
// parser's collect limit. What the parser holds itself is bounded: a part header up to its
// limit, and the few bytes at the end of a piece that could begin a delimiter.
//
// Framing it refuses, each with Error{"INVALID_MULTIPART", 400} and a `MultipartFault` that
// says why: no delimiter in the whole body, a delimiter line followed by anything but white
// space and CRLF or "--", a part header that is malformed or longer than its limit, a
// collected part longer than the collect limit, and a body that ends before the closing
// delimiter. A preamble before the first delimiter and an epilogue after the closing one are
// skipped, as RFC 2046 has it.
//
// A parser serves one body on one thread at a time; it is not thread-safe. Pure functions
// otherwise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"

namespace korvel::base {

// The error of every framing fault.
Error invalid_multipart_error();

// The boundary of a content type "multipart/form-data; boundary=..." (type, subtype and
// parameter names in any case; the value a token or a quoted string of 1 to 70 characters
// of RFC 2046's set, not ending in a space), or invalid_multipart_error() when the type is
// another, the boundary is missing, given twice or malformed.
Result<std::string> multipart_boundary(std::string_view content_type);

// What a part's header says. Parameters are taken from `Content-Disposition: form-data` and
// passed on exactly as they stand between their quotes: a backslash there only keeps the
// closing quote from being found at the byte after it, and stays in the value, and escapes
// such as %22 stay three characters, so the handler's rules judge what the client sent and a
// name never changes on its way. `filename*` is not read: RFC 7578 forbids it, so a part
// that has only that has no file name. Bytes are passed on as they stand, UTF-8 or not.
struct MultipartPart {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;  // the field value, white space trimmed
};

// How the handler wants a part's bytes.
enum class PartDelivery {
  stream,   // through `part_bytes`, as they arrive
  collect,  // whole, through `end_part`, within the collect limit
};

// Receives the parts of a body in order. An error returned by any member stops the parser:
// `feed` returns that error then and on every later call.
class MultipartHandler {
 public:
  virtual ~MultipartHandler() = default;
  virtual Result<PartDelivery> begin_part(const MultipartPart& part) = 0;
  // Some bytes of a streamed part, in order; never empty.
  virtual Result<void> part_bytes(std::string_view bytes) = 0;
  // The part has ended; `collected` holds a collected part's bytes (empty for a streamed one).
  virtual Result<void> end_part(std::string collected) = 0;
};

enum class MultipartFault {
  none,
  no_delimiter,          // the body ended without any delimiter
  junk_after_delimiter,  // a delimiter line not followed by white space and CRLF, or "--"
  header_too_long,       // a part header past the header limit
  malformed_header,      // a header line, field or disposition that does not parse
  collect_too_long,      // a collected part past the collect limit
  unterminated,          // the body ended before the closing delimiter
};

struct MultipartLimits {
  // Bytes of one part's header block, its lines and their CRLFs included.
  std::size_t header_bytes = 8192;
  // Bytes of one collected part.
  std::size_t collect_bytes = 4096;
};

class MultipartParser {
 public:
  MultipartParser(std::string_view boundary, MultipartLimits limits = {});

  // Reads the next piece of the body. After the closing delimiter the rest is epilogue and
  // is skipped.
  Result<void> feed(std::string_view bytes, MultipartHandler& handler);
  // The body has ended: fails unless the closing delimiter was read.
  Result<void> finish();

  // True once the closing delimiter has been read.
  bool done() const { return state_ == State::close_padding || state_ == State::epilogue; }
  // Why the parser refused the body, `none` while it has not (or a handler's error stopped
  // it).
  MultipartFault fault() const { return fault_; }

 private:
  enum class State {
    preamble,         // looking for the first delimiter
    after_delimiter,  // a delimiter was read: "--", or padding and CRLF
    padding,          // white space after a delimiter, CRLF expected
    close_padding,    // white space after the closing "--", CRLF or the end expected
    headers,          // a part's header lines
    body,             // a part's bytes
    epilogue,         // after the closing delimiter
    failed,
  };

  // Each step takes what it uses from the front of `rest`; true when it moved on to another
  // state, false when it needs more bytes.
  Result<bool> step(MultipartHandler& handler, std::string_view& rest);
  Result<bool> after_delimiter(MultipartHandler& handler, std::string_view& rest);
  Result<bool> padding(MultipartHandler& handler, std::string_view& rest);
  Result<bool> header_line(MultipartHandler& handler, std::string_view& rest);
  Result<void> header_field(std::string_view line);
  Result<bool> body(MultipartHandler& handler, std::string_view& rest);
  Result<void> deliver(MultipartHandler& handler, std::string_view bytes);
  // The delimiter after a part has proved whole: the part ends.
  Result<void> end_part(MultipartHandler& handler);
  // Both leave the parser failed for good.
  std::unexpected<Error> refuse(MultipartFault fault);
  std::unexpected<Error> stop(Error error);

  std::string delimiter_;  // CRLF "--" boundary
  MultipartLimits limits_;
  State state_ = State::preamble;
  MultipartFault fault_ = MultipartFault::none;
  Error error_;
  // Bytes read but not yet used up.
  std::string pending_;
  std::size_t header_bytes_ = 0;
  MultipartPart part_;
  bool disposition_seen_ = false;
  PartDelivery delivery_ = PartDelivery::stream;
  // A part's bytes have ended at a delimiter whose line is not yet read whole.
  bool part_open_ = false;
  std::string collected_;
};

}  // namespace korvel::base
