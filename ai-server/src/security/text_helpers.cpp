/*
 * Small text helpers: a byte copy, a bounded ASCII check, ASCII case-insensitive comparison and a
 * fixed list of finish reasons. The comparison works in three layers: the list search calls the
 * whole-string comparison, which splits its input into blocks for block_equal. The
 * optional-returning helpers give nullopt both for absent input and for input they refuse, so a
 * caller cannot tell the two apart.
 */
#include "korvel/server/security/text_helpers.hpp"

#include <algorithm>
#include <cstddef>

#include "korvel/base/text_case.hpp"

namespace korvel::server::security {

namespace {

// Differences are gathered with OR and tested once at the end, so a block is read whole even when
// its first byte differs. Both pointers must have length readable bytes.
bool block_equal(const char* a, const char* b, std::size_t length) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < length; ++i) {
    diff |= static_cast<unsigned char>(base::ascii_lower(a[i]) ^ base::ascii_lower(b[i]));
  }
  return diff == 0;
}

}  // namespace

std::vector<std::uint8_t> copy_bytes_to_vec(std::string_view bytes) {
  std::vector<std::uint8_t> out(bytes.size());
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(out.data()));
  return out;
}

std::optional<std::string> is_short_ascii(std::optional<std::string_view> text) {
  // The limit is 128 bytes inclusive, and empty text is refused like absent text.
  if (!text || text->empty() || text->size() > 128) return std::nullopt;
  if (!std::ranges::all_of(*text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::nullopt;
  }
  return std::string(*text);
}

bool eq_ignore_ascii_case_long(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  constexpr std::size_t kBlock = 16;
  const std::size_t n = a.size();
  // Below 16 bytes the closing block would start before the text, so short input is compared in
  // one go; two empty strings are equal.
  if (n < kBlock) return block_equal(a.data(), b.data(), n);
  // Whole blocks from the start, then one block ending at the last byte (it may overlap).
  for (std::size_t at = 0; at + kBlock <= n; at += kBlock) {
    if (!block_equal(a.data() + at, b.data() + at, kBlock)) return false;
  }
  // With 20 bytes the loop covers 0 to 15 and this call covers 4 to 19.
  return block_equal(a.data() + n - kBlock, b.data() + n - kBlock, kBlock);
}

bool contains_ignore_ascii_case(std::span<const std::string> list, std::string_view text) {
  return std::ranges::any_of(
      list, [&](const std::string& element) { return eq_ignore_ascii_case_long(element, text); });
}

std::optional<std::string> parse_finish_reason(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // The match is exact, case included: "Stop" gives nullopt.
  if (*text == "stop" || *text == "length" || *text == "tool_calls") return std::string(*text);
  return std::nullopt;
}

}  // namespace korvel::server::security
