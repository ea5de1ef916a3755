// The streaming multipart/form-data reader: the boundary of a content type, part headers and
// their values as sent, the framing faults, and the same outcome however the body is cut into
// pieces (every cut into two, and one byte at a time).
#include "korvel/base/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/testing/multipart_recording.hpp"

namespace korvel::base {
namespace {

using testing::Outcome;
using testing::SeenPart;

// On the wire a delimiter is this text after two dashes. The mixed case matters: "--XY" in a
// part's bytes must not be taken for the start of one.
constexpr std::string_view kBoundary = "XyZ";

// No boundary means that the content type must be refused.
struct BoundaryCase {
  std::string content_type;
  std::optional<std::string> boundary;
};

TEST(MultipartBoundary, Cases) {
  // The type and the parameter name match in either case, and white space around the equals sign
  // is allowed. A boundary has 1 to 70 characters, so 70 pass and 71 do not. A space needs quotes
  // and may not come last. A boundary given twice is refused instead of picking one.
  const std::vector<BoundaryCase> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=abc", "abc"},
      {"multipart/form-data; boundary=\"a b=c?\"", "a b=c?"},
      {"multipart/form-data; charset=utf-8; boundary=----undici-0123", "----undici-0123"},
      {"multipart/form-data ; boundary = x ;", "x"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data;", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ab \"", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; boundary=a@b", std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
      {"multipart/form-data; boundary", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"text/plain; boundary=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    const auto boundary = multipart_boundary(c.content_type);
    if (c.boundary) {
      ASSERT_TRUE(boundary.has_value());
      EXPECT_EQ(*boundary, *c.boundary);
    } else {
      ASSERT_FALSE(boundary.has_value());
      EXPECT_EQ(boundary.error(), (Error{"INVALID_MULTIPART", 400}));
    }
  }
}

// The headers must bring their own line ends; the line end added after them is the empty line that
// closes the block. The one after the bytes belongs to the next delimiter and not to the content,
// so a part with the bytes "x" is seen as "x".
std::string part(std::string_view headers, std::string_view bytes) {
  return "--XyZ\r\n" + std::string(headers) + "\r\n" + std::string(bytes) + "\r\n";
}
// Starts without a line break because the part before it has already written one.
const std::string kClose = "--XyZ--\r\n";
const std::string kPurpose = "Content-Disposition: form-data; name=\"purpose\"\r\n";

// Expected record of a finished part without a file name or content type; the last value says that
// its end was reported.
SeenPart text(std::string name, std::string bytes) {
  return {std::move(name), std::nullopt, std::nullopt, std::move(bytes), true};
}
// Expected record of a finished part with a file name; the type stays empty if the part has no
// Content-Type line.
SeenPart file(std::string name, std::string filename, std::optional<std::string> type,
              std::string bytes) {
  return {std::move(name), std::move(filename), std::move(type), std::move(bytes), true};
}

// A body, the parts the handler should have seen and the fault that ended the reading. Parts
// finished before a fault stay in the list.
struct BodyCase {
  std::string label;
  std::string body;
  std::vector<SeenPart> parts;  // what the handler saw, up to a fault
  MultipartFault fault = MultipartFault::none;
  // The defaults apply unless a case sets its own, as the two cases at the edge of the header
  // limit do.
  MultipartLimits limits = {};
};

// The parts without a file name are collected and handed over whole. When a fault cuts one off,
// the record therefore shows its name, no bytes and no end, even if bytes such as "user_d" had
// already been read.
std::vector<BodyCase> body_cases() {
  // Near misses of the delimiter: cut short, spaced, not after a line break, in another case.
  const std::string tricky = "a\r\n--Xy\r\n-- XyZ x--XyZ\r\n-\r\r\n--XY";
  // The header limit counts the closing empty line: the additional line "X: " with ten letters and
  // its line end is 15 bytes, the empty line is 2, so a limit of that size plus kPurpose passes
  // and one byte less fails. Collected parts stop at 4096 bytes by default, so 4097 is too long.
  // After a line break the boundary counts as a delimiter even inside a part, so "--XyZabc" is
  // junk after a delimiter and not data. Quoted values keep their backslashes, yet one before the
  // closing quote escapes it and leaves the value open.
  return {
      {"one text part", part(kPurpose, "user_data") + kClose, {text("purpose", "user_data")}},
      {"a file among text parts",
       part(kPurpose, "user_data") +
           part("Content-Disposition: form-data; name=\"file\"; filename=\"notes.md\"\r\n"
                "Content-Type:  text/markdown ; charset=utf-8 \r\n",
                tricky) +
           part("content-disposition: form-data; name=expires_after[seconds]\r\n", "3600") + kClose,
       {text("purpose", "user_data"),
        file("file", "notes.md", "text/markdown ; charset=utf-8", tricky),
        text("expires_after[seconds]", "3600")}},
      {"preamble and epilogue are skipped",
       "ignored preamble x--XyZ\r\n" + part(kPurpose, "x") + "--XyZ--\r\nepilogue --XyZ junk",
       {text("purpose", "x")}},
      {"transport padding after delimiters",
       "--XyZ \t\r\n" + kPurpose + "\r\nx\r\n--XyZ-- \t",
       {text("purpose", "x")}},
      {"closing delimiter without a line break",
       part(kPurpose, "x") + "--XyZ--",
       {text("purpose", "x")}},
      {"empty part and a part without headers",
       part(kPurpose, "") + part("", "loose") + kClose,
       {text("purpose", ""), {std::nullopt, std::nullopt, std::nullopt, "loose", true}}},
      {"names in any case, bare values, unknown fields and parameters",
       part("X-Other: 1\r\nCONTENT-DISPOSITION: Form-Data; NAME=purpose; size=3;\r\n", "v") +
           kClose,
       {text("purpose", "v")}},
      {"quoted pairs and escapes are kept as sent",
       part("Content-Disposition: form-data; name=\"a\\\"b\\\\c\"; "
            "filename=\"q%22r%0d%0A%41\\.txt\"\r\n",
            "z") +
           kClose,
       {file("a\\\"b\\\\c", "q%22r%0d%0A%41\\.txt", std::nullopt, "z")}},
      {"backslashes in a quoted file name are kept",
       part("Content-Disposition: form-data; name=\"file\"; filename=\"..\\..\\x.txt\"\r\n", "z") +
           kClose,
       {file("file", "..\\..\\x.txt", std::nullopt, "z")}},
      {"a backslash in a bare file name is kept",
       part("Content-Disposition: form-data; name=file; filename=a\\b.txt\r\n", "z") + kClose,
       {file("file", "a\\b.txt", std::nullopt, "z")}},
      {"%22 in a bare file name is kept",
       part("Content-Disposition: form-data; name=file; filename=a%22b.txt\r\n", "z") + kClose,
       {file("file", "a%22b.txt", std::nullopt, "z")}},
      {"raw UTF-8 in a file name is kept",
       part("Content-Disposition: form-data; name=\"file\"; filename=\"\xC3\xA9t\xC3\xA9.txt\"\r\n",
            "z") +
           kClose,
       {file("file", "\xC3\xA9t\xC3\xA9.txt", std::nullopt, "z")}},
      {"filename* alone gives no file name",
       part("Content-Disposition: form-data; name=\"file\"; filename*=UTF-8''a.txt\r\n", "z") +
           kClose,
       {text("file", "z")}},
      {"filename* beside filename is ignored",
       part("Content-Disposition: form-data; name=file; filename*=UTF-8''b.txt; "
            "filename=\"a.txt\"\r\n",
            "z") +
           kClose,
       {file("file", "a.txt", std::nullopt, "z")}},
      {"an empty file name is a file name",
       part("Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n", "z") + kClose,
       {file("file", "", std::nullopt, "z")}},
      {"a collected part of exactly the limit",
       part(kPurpose, std::string(4096, 'a')) + kClose,
       {text("purpose", std::string(4096, 'a'))}},
      {"a header block of exactly the limit",
       part(kPurpose + "X: " + std::string(10, 'h') + "\r\n", "x") + kClose,
       {text("purpose", "x")},
       MultipartFault::none,
       {.header_bytes = kPurpose.size() + 15 + 2}},

      {"an empty body", "", {}, MultipartFault::no_delimiter},
      {"no delimiter at all", "just text\r\n", {}, MultipartFault::no_delimiter},
      {"a delimiter not at a line start",
       "x--XyZ\r\n" + kPurpose + "\r\nv",
       {},
       MultipartFault::no_delimiter},
      {"no closing delimiter",
       part(kPurpose, "x"),
       {{"purpose", std::nullopt, std::nullopt, "", false}},
       MultipartFault::unterminated},
      {"cut inside a part",
       "--XyZ\r\n" + kPurpose + "\r\nuser_d",
       {{"purpose", std::nullopt, std::nullopt, "", false}},
       MultipartFault::unterminated},
      {"cut inside a header", "--XyZ\r\nContent-Disp", {}, MultipartFault::unterminated},
      {"cut after the first delimiter", "--XyZ", {}, MultipartFault::unterminated},
      {"junk after a delimiter",
       "--XyZjunk\r\n" + kPurpose + "\r\nx\r\n" + kClose,
       {},
       MultipartFault::junk_after_delimiter},
      {"one dash after a delimiter", "--XyZ-x\r\n", {}, MultipartFault::junk_after_delimiter},
      {"junk after the closing delimiter",
       part(kPurpose, "x") + "--XyZ--junk\r\n",
       {text("purpose", "x")},
       MultipartFault::junk_after_delimiter},
      {"a bare CR after a delimiter", "--XyZ \rx\n", {}, MultipartFault::junk_after_delimiter},
      {"the boundary inside a part's bytes",
       "--XyZ\r\n" + kPurpose + "\r\nab\r\n--XyZabc\r\n" + kClose,
       {{"purpose", std::nullopt, std::nullopt, "", false}},
       MultipartFault::junk_after_delimiter},
      {"a header line past the limit",
       part("X: " + std::string(9000, 'h') + "\r\n", "x") + kClose,
       {},
       MultipartFault::header_too_long},
      {"a header block one byte past the limit",
       part(kPurpose + "X: " + std::string(10, 'h') + "\r\n", "x") + kClose,
       {},
       MultipartFault::header_too_long,
       {.header_bytes = kPurpose.size() + 15 + 1}},
      {"a folded header line",
       part(kPurpose + " folded\r\n", "x") + kClose,
       {},
       MultipartFault::malformed_header},
      {"a header line without a colon",
       part("Content-Disposition form-data\r\n", "x") + kClose,
       {},
       MultipartFault::malformed_header},
      {"space before the colon",
       part("Content-Disposition : form-data\r\n", "x") + kClose,
       {},
       MultipartFault::malformed_header},
      {"a bare LF in a header line",
       part("A: b\nContent-Disposition: form-data\r\n", "x") + kClose,
       {},
       MultipartFault::malformed_header},
      {"a NUL in a header line",
       part("Content-Disposition: form-data; name=\"a" + std::string(1, '\0') + "\"\r\n", "x") +
           kClose,
       {},
       MultipartFault::malformed_header},
      {"another disposition type",
       part("Content-Disposition: attachment; name=\"purpose\"\r\n", "x") + kClose,
       {},
       MultipartFault::malformed_header},
      {"a name given twice",
       part("Content-Disposition: form-data; name=a; name=b\r\n", "x") + kClose,
       {},
       MultipartFault::malformed_header},
      {"two dispositions",
       part(kPurpose + kPurpose, "x") + kClose,
       {},
       MultipartFault::malformed_header},
      {"two content types",
       part(kPurpose + "Content-Type: text/plain\r\nContent-Type: text/plain\r\n", "x") + kClose,
       {},
       MultipartFault::malformed_header},
      {"an unclosed quote",
       part("Content-Disposition: form-data; name=\"a\r\n", "x") + kClose,
       {},
       MultipartFault::malformed_header},
      {"a quote escaped by a file name's last backslash",
       part("Content-Disposition: form-data; name=\"file\"; filename=\"C:\\dir\\\"\r\n", "x") +
           kClose,
       {},
       MultipartFault::malformed_header},
      {"a parameter without a value",
       part("Content-Disposition: form-data; name\r\n", "x") + kClose,
       {},
       MultipartFault::malformed_header},
      {"a collected part one byte past the limit",
       part(kPurpose, std::string(4097, 'a')) + kClose,
       {{"purpose", std::nullopt, std::nullopt, "", false}},
       MultipartFault::collect_too_long},
  };
}

void expect_outcome(const BodyCase& c, const Outcome& outcome) {
  EXPECT_EQ(outcome.parts, c.parts);
  // The fault tells the cases apart, because the error is the same for each kind of fault.
  EXPECT_EQ(outcome.fault, c.fault);
  if (c.fault == MultipartFault::none) {
    // The message dereferences the error, but it is evaluated only if the check fails, which is
    // when an error is present.
    EXPECT_FALSE(outcome.error.has_value()) << outcome.error->code;
  } else {
    EXPECT_EQ(outcome.error, (Error{"INVALID_MULTIPART", 400}));
  }
}

TEST(MultipartParser, BodiesWhole) {
  for (const auto& c : body_cases()) {
    SCOPED_TRACE(c.label);
    // A piece size of 0 feeds the body whole.
    expect_outcome(c, testing::parse_in_pieces(kBoundary, c.body, 0, c.limits));
  }
}

// The delimiter, a header line or a CRLF cut anywhere must read the same.
TEST(MultipartParser, BodiesCutAtEveryByte) {
  for (const auto& c : body_cases()) {
    SCOPED_TRACE(c.label);
    // Feeding single bytes makes each state of the parser last across calls, which one cut alone
    // does not do.
    expect_outcome(c, testing::parse_in_pieces(kBoundary, c.body, 1, c.limits));
    // Runs up to and including the size, so the first piece is empty at one end and the second at
    // the other. A body of n bytes is parsed n + 1 times.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      SCOPED_TRACE(cut);
      const Outcome outcome = testing::parse_cut_at(kBoundary, c.body, cut, c.limits);
      EXPECT_EQ(outcome.parts, c.parts);
      EXPECT_EQ(outcome.fault, c.fault);
      // Stops at the first failure, since one mistake would otherwise be reported for nearly each
      // cut. HasFailure looks at the whole test, so a failure in the run of single bytes also ends
      // it here.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A streamed part reaches the handler as its bytes come, not at its end: only the bytes that
// could begin a delimiter are held back.
TEST(MultipartParser, StreamsFileBytesAsTheyArrive) {
  // One parser and one handler serve the whole sequence, because the point is what has arrived
  // after each feed.
  MultipartParser parser(kBoundary);
  testing::RecordingHandler handler;
  const std::string head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n";
  // Nothing in "first bytes" can begin a delimiter, so the part is already open and has its bytes
  // although its end is not in sight.
  ASSERT_TRUE(parser.feed(head + "first bytes", handler).has_value());
  ASSERT_EQ(handler.parts.size(), 1u);
  EXPECT_EQ(handler.parts[0].bytes, "first bytes");
  // The line break, the dashes and the X could start the delimiter, so only "more" is passed on
  // and the other five bytes wait.
  ASSERT_TRUE(parser.feed("more\r\n--X", handler).has_value());
  EXPECT_EQ(handler.parts[0].bytes, "first bytesmore");
  // The y still fits "--XyZ", so the held bytes grow by one and nothing is delivered yet.
  ASSERT_TRUE(parser.feed("y", handler).has_value());
  ASSERT_TRUE(parser.feed("Q", handler).has_value());  // not the boundary after all
  // The Q settles it: the held bytes come out in their order, followed by the Q, and nothing is
  // lost or doubled.
  EXPECT_EQ(handler.parts[0].bytes, "first bytesmore\r\n--XyQ");
  EXPECT_FALSE(handler.parts[0].ended);
  // Now the delimiter is complete. The line break before it is not part of the content, and the
  // closing dashes end the part and the body.
  ASSERT_TRUE(parser.feed("\r\n--XyZ--\r\n", handler).has_value());
  EXPECT_TRUE(handler.parts[0].ended);
  EXPECT_TRUE(parser.done());
  EXPECT_TRUE(parser.finish().has_value());

  // A large part passes in pieces no bigger than what was fed.
  MultipartParser big(kBoundary);
  testing::RecordingHandler sink;
  ASSERT_TRUE(big.feed(head, sink).has_value());
  // Sixty-four of these blocks make 4 MiB, far beyond the 4096 bytes that a collected part may
  // have, so a part with a file name is not held to that limit.
  const std::string block(65536, 'x');
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(big.feed(block, sink).has_value());
  ASSERT_TRUE(big.feed("\r\n--XyZ--", sink).has_value());
  EXPECT_EQ(sink.parts[0].bytes.size(), 64u * 65536u);
  // No piece may be larger than one block; a parser that gathered the part before passing it on
  // would deliver a bigger one.
  for (const auto piece : sink.pieces)
    EXPECT_LE(piece, block.size());
}

TEST(MultipartParser, HandlerErrorsStopTheParser) {
  MultipartParser parser(kBoundary);
  testing::RecordingHandler handler;
  // The recording handler answers a part named "refused" with an error, which stands for a handler
  // that rejects a part.
  const std::string body = part("Content-Disposition: form-data; name=refused\r\n", "x") + kClose;
  const auto fed = parser.feed(body, handler);
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error(), (Error{"REFUSED_PART", 400}));
  // No fault is recorded because the framing of the body is correct. A caller can thus tell a
  // handler's refusal from a malformed body, although both come back as errors.
  EXPECT_EQ(parser.fault(), MultipartFault::none);
  // The parser stays stopped with the same error.
  EXPECT_EQ(parser.feed(kClose, handler).error(), (Error{"REFUSED_PART", 400}));
  // Finishing repeats the handler's error and does not report the body as unterminated, so the
  // first cause is the one a caller sees.
  EXPECT_EQ(parser.finish().error(), (Error{"REFUSED_PART", 400}));
}

}  // namespace
}  // namespace korvel::base
