// Fuzz target over the streaming multipart reader. Beyond "no crash": the first byte picks a
// piece size, and the body fed in such pieces (and one byte at a time) must read exactly as
// it reads whole; streamed parts never deliver more bytes than the body holds and collected
// parts stay within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel/testing/multipart_recording.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kBoundary = "XyZ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  using korvel::base::testing::parse_in_pieces;
  const korvel::base::MultipartLimits limits{.header_bytes = 256, .collect_bytes = 64};
  const auto whole = parse_in_pieces(kBoundary, body, 0, limits);
  check(parse_in_pieces(kBoundary, body, piece, limits) == whole);
  check(parse_in_pieces(kBoundary, body, 1, limits) == whole);
  std::size_t delivered = 0;
  for (const auto& part : whole.parts) {
    delivered += part.bytes.size();
    if (!part.filename) check(part.bytes.size() <= limits.collect_bytes);
  }
  check(delivered <= body.size());
  // A fault always fails the body; the only other failure is the handler's own refusal.
  const bool faulted = whole.fault != korvel::base::MultipartFault::none;
  check(faulted ? whole.error && whole.error->code == "INVALID_MULTIPART"
                : !whole.error || whole.error->code == "REFUSED_PART");
  return 0;
}
