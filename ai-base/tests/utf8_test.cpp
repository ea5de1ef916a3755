// UTF-8 well-formedness at the edges of each sequence length, and how the first sequence
// of a text is told well-formed, ill-formed or cut off.
#include "korvel/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::base {
namespace {

struct Case {
  std::string name;
  std::string bytes;
  bool valid;
};

TEST(Utf8, EdgesOfEachSequenceLength) {
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"U+0080", "\xC2\x80", true},
      {"U+07FF", "\xDF\xBF", true},
      {"overlong two bytes", "\xC1\xBF", false},
      {"overlong slash", "\xC0\xAF", false},
      {"U+0800", "\xE0\xA0\x80", true},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"U+D7FF", "\xED\x9F\xBF", true},
      {"surrogate D800", "\xED\xA0\x80", false},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"U+10000", "\xF0\x90\x80\x80", true},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"cut off", "a\xE2\x82", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"byte FF", "\xFF", false},
      {"euro sign in text", "1 \xE2\x82\xAC", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
}

struct SequenceCase {
  std::string name;
  std::string bytes;
  Utf8Sequence::Kind kind;
  std::size_t length;
};

// The JSON reader tells a text that ends inside a sequence (end of input) from a broken one,
// and the lossy decoder replaces exactly the maximal ill-formed subpart.
TEST(Utf8, FirstSequenceKindAndLength) {
  using Kind = Utf8Sequence::Kind;
  const std::vector<SequenceCase> cases = {
      {"ASCII", "ab", Kind::well_formed, 1},
      {"two bytes then more", "\xC3\xA9x", Kind::well_formed, 2},
      {"four bytes", "\xF0\x9F\x98\x80", Kind::well_formed, 4},
      {"lone continuation", "\x80", Kind::ill_formed, 1},
      {"lead C0", "\xC0\x80", Kind::ill_formed, 1},
      {"lead F5", "\xF5\x80", Kind::ill_formed, 1},
      {"overlong three bytes", "\xE0\x80\x80", Kind::ill_formed, 1},
      {"surrogate", "\xED\xA0\x80", Kind::ill_formed, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Kind::ill_formed, 1},
      {"broken third byte", "\xE2\x82x", Kind::ill_formed, 2},
      {"broken fourth byte", "\xF0\x9F\x98\xC3", Kind::ill_formed, 3},
      {"lead alone at the end", "\xE2", Kind::cut_off, 1},
      {"two of three at the end", "\xE2\x82", Kind::cut_off, 2},
      {"three of four at the end", "\xF0\x9F\x98", Kind::cut_off, 3},
      {"surrogate start at the end", "\xED\xA0", Kind::ill_formed, 1},
  };
  for (const auto& c : cases) {
    const Utf8Sequence sequence = read_utf8_sequence(c.bytes);
    EXPECT_EQ(sequence.kind, c.kind) << c.name;
    EXPECT_EQ(sequence.length, c.length) << c.name;
  }
}

}  // namespace
}  // namespace korvel::base
