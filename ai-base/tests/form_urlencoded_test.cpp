// The form decoder against the WHATWG rules: pair splitting, "+", percent escapes valid and
// not, and UTF-8 with replacement characters.
#include "korvel/base/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvel::base {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Stands for one ill-formed run, not always one byte: E2 82 cut short gives one, while E0 80 80
// gives three, since 80 cannot follow E0 and a lone 80 starts nothing.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  std::string name;
  std::string input;
  // A vector, so the order of the pairs and repeated names are compared too.
  Pairs expected;
};

TEST(FormUrlencoded, Cases) {
  // A percent sign without two hex digits after it stays as text, and decoding goes on at the next
  // character: in %%41 the first stays and %41 becomes A. ED A0 80 and F4 90 80 80 already fail at
  // their second byte, so they give three and four replacements. The NUL case needs a counted
  // string, as a plain literal would end there; the byte order mark's literal is split because
  // \xBF directly before an a would read as one longer hex escape.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only separators", "&&", {}},
      {"empty pairs skipped", "&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"no =", "flag", {{"flag", ""}}},
      {"empty value", "a=", {{"a", ""}}},
      {"empty name", "=v", {{"", "v"}}},
      {"lone =", "=", {{"", ""}}},
      {"= in value", "a=b=c", {{"a", "b=c"}}},
      {"repeats kept in order", "b=1&a=2&b=3", {{"b", "1"}, {"a", "2"}, {"b", "3"}}},
      {"plus is a space", "a+b=c+d", {{"a b", "c d"}}},
      {"encoded plus stays a plus", "a=%2B1", {{"a", "+1"}}},
      {"encoded separators", "a=%26%3D", {{"a", "&="}}},
      {"hex in both cases", "a=%2f%2F", {{"a", "//"}}},
      {"percent at the end", "a=%", {{"a", "%"}}},
      {"percent and one digit", "a=%4", {{"a", "%4"}}},
      {"percent and non-hex", "a=%zz%4g", {{"a", "%zz%4g"}}},
      {"percent then plus", "a=%+1", {{"a", "% 1"}}},
      {"double percent", "a=%%41", {{"a", "%A"}}},
      {"encoded percent not decoded twice", "a=%2541", {{"a", "%41"}}},
      {"encoded NUL", "a=%00", {{"a", std::string(1, '\0')}}},
      {"valid two-byte", "a=%C3%A9", {{"a", "\xC3\xA9"}}},
      {"valid raw UTF-8", "\xC3\xA9=\xF0\x9F\x98\x80", {{"\xC3\xA9", "\xF0\x9F\x98\x80"}}},
      {"byte order mark kept",
       "%EF%BB%BFa=1",
       {{"\xEF\xBB\xBF"
         "a",
         "1"}}},
      {"lone continuation", "a=%80", {{"a", R}}},
      {"invalid lead bytes", "a=%C0%C1%F5%FF", {{"a", R + R + R + R}}},
      {"truncated at the end", "a=%E2%82", {{"a", R}}},
      {"truncated before ASCII", "a=%E2%82x", {{"a", R + "x"}}},
      {"truncated before a new lead", "a=%E2%C3%A9", {{"a", R + "\xC3\xA9"}}},
      {"overlong three-byte", "a=%E0%80%80", {{"a", R + R + R}}},
      {"surrogate", "a=%ED%A0%80", {{"a", R + R + R}}},
      {"above U+10FFFF", "a=%F4%90%80%80", {{"a", R + R + R + R}}},
      {"largest code point", "a=%F4%8F%BF%BF", {{"a", "\xF4\x8F\xBF\xBF"}}},
      {"invalid in the name", "%FF=1", {{R, "1"}}},
  };
  // A failed EXPECT lets the remaining cases run, and the name tells which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(parse_form_urlencoded(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace korvel::base
