// Unicode white-space trimming, scalar counts and the control-character test.
#include "korvel/base/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace korvel::base {
namespace {

TEST(TrimUnicodeWhiteSpace, Table) {
  const struct {
    std::string_view input, trimmed;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {" a ", "a"},
      {"\t\n\v\f\r a b \r\n", "a b"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000a\u0085", "a"},
      {"\u200ba\u200b", "\u200ba\u200b"},  // zero-width space is not White_Space
      {"\ufeffa", "\ufeffa"},              // nor is the byte-order mark
      {" \xff ", "\xff"},                  // stops at bytes that are not UTF-8
      {"   ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_unicode_white_space(c.input), c.trimmed);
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
