// UTF-8 well-formedness at the edges of each sequence length.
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

}  // namespace
}  // namespace korvel::base
