// Unicode white-space trimming and splitting, scalar counts and the control-character test.
#include "korvel/base/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace korvel::base {
namespace {

TEST(TrimUnicodeWhiteSpace, Table) {
  const struct {
    std::string_view input, trimmed, trimmed_start;
  } cases[] = {
      {"", "", ""},
      {"a", "a", "a"},
      {" a ", "a", "a "},
      {"\t\n\v\f\r a b \r\n", "a b", "a b \r\n"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000a\u0085", "a", "a\u0085"},
      {"\u200ba\u200b", "\u200ba\u200b", "\u200ba\u200b"},  // zero-width space is not White_Space
      {"\ufeffa", "\ufeffa", "\ufeffa"},                    // nor is the byte-order mark
      {" \xff ", "\xff", "\xff "},                          // stops at bytes that are not UTF-8
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.input), c.trimmed);
    EXPECT_EQ(trim_start_unicode_white_space(c.input), c.trimmed_start);
  }
}

TEST(SplitUnicodeWhiteSpace, Table) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_white_space(""), Words{});
  EXPECT_EQ(split_unicode_white_space(" \t "), Words{});
  EXPECT_EQ(split_unicode_white_space("load_tensors:  CUDA0 model\tbuffer"),
            (Words{"load_tensors:", "CUDA0", "model", "buffer"}));
  EXPECT_EQ(split_unicode_white_space("\u00a0a\u3000b\u200bc "), (Words{"a", "b\u200bc"}));
  EXPECT_EQ(split_unicode_white_space("x\xff y"), (Words{"x\xff", "y"}));
}

TEST(CountScalarValues, Table) {
  EXPECT_EQ(count_scalar_values(""), 0u);
  EXPECT_EQ(count_scalar_values("abc"), 3u);
  EXPECT_EQ(count_scalar_values("\u00e9\u20ac\U0001F600"), 3u);
}

TEST(ContainsControlCharacter, Table) {
  const struct {
    std::string_view input;
    bool control;
  } cases[] = {
      {"", false},
      {"plain text", false},
      {std::string_view("a\0b", 3), true},
      {"a\x1f", true},
      {"a\x7f", true},
      {"a\u0080", true},
      {"a\u009f", true},
      {"a\u00a0", false},  // no-break space is not a control character
      {"\u00e9\u20ac", false},
      {"\xc2", false},  // a lone lead byte is not one
  };
  for (const auto& c : cases)
    EXPECT_EQ(contains_control_character(c.input), c.control) << c.input;
}

}  // namespace
}  // namespace korvel::base
