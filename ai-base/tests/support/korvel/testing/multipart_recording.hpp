// A recording handler for the multipart reader, shared by its unit test and its fuzz target:
// parts with a file name are streamed, the others collected, and each part's bytes are kept
// whole so that outcomes compare equal however the body was cut into pieces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/multipart.hpp"

namespace korvel::base::testing {

struct SeenPart {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string bytes;
  bool ended = false;

  friend bool operator==(const SeenPart&, const SeenPart&) = default;
};

struct Outcome {
  std::vector<SeenPart> parts;
  std::optional<Error> error;  // what feed or finish returned
  MultipartFault fault = MultipartFault::none;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

class RecordingHandler final : public MultipartHandler {
 public:
  // A part named `refused` is refused with Error{"REFUSED_PART", 400}.
  std::string refused = "refused";
  std::vector<SeenPart> parts;
  // The sizes of the pieces streamed parts arrived in, for checks on the chunking itself.
  std::vector<std::size_t> pieces;

  Result<PartDelivery> begin_part(const MultipartPart& part) override {
    if (part.name == refused) return fail("REFUSED_PART", 400);
    parts.push_back({part.name, part.filename, part.content_type, {}, false});
    return part.filename ? PartDelivery::stream : PartDelivery::collect;
  }
  Result<void> part_bytes(std::string_view bytes) override {
    pieces.push_back(bytes.size());
    parts.back().bytes.append(bytes);
    return {};
  }
  Result<void> end_part(std::string collected) override {
    if (!parts.back().filename) parts.back().bytes = std::move(collected);
    parts.back().ended = true;
    return {};
  }
};

// Parses `body` fed in pieces of `piece` bytes (0: whole), then ends it.
inline Outcome parse_in_pieces(std::string_view boundary, std::string_view body, std::size_t piece,
                               MultipartLimits limits = {}) {
  MultipartParser parser(boundary, limits);
  RecordingHandler handler;
  Outcome outcome;
  std::size_t at = 0;
  do {
    const std::size_t n = piece == 0 ? body.size() : std::min(piece, body.size() - at);
    if (auto fed = parser.feed(body.substr(at, n), handler); !fed) {
      outcome.error = fed.error();
      break;
    }
    at += n;
  } while (at < body.size());
  if (!outcome.error) {
    if (auto finished = parser.finish(); !finished) outcome.error = finished.error();
  }
  outcome.parts = std::move(handler.parts);
  outcome.fault = parser.fault();
  return outcome;
}

// Parses `body` in two pieces cut at `cut`.
inline Outcome parse_cut_at(std::string_view boundary, std::string_view body, std::size_t cut,
                            MultipartLimits limits = {}) {
  MultipartParser parser(boundary, limits);
  RecordingHandler handler;
  Outcome outcome;
  for (const auto piece : {body.substr(0, cut), body.substr(cut)}) {
    if (auto fed = parser.feed(piece, handler); !fed) {
      outcome.error = fed.error();
      break;
    }
  }
  if (!outcome.error) {
    if (auto finished = parser.finish(); !finished) outcome.error = finished.error();
  }
  outcome.parts = std::move(handler.parts);
  outcome.fault = parser.fault();
  return outcome;
}

}  // namespace korvel::base::testing
