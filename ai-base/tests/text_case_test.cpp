#include "korvel/base/text_case.hpp"

#include <gtest/gtest.h>

namespace korvel::base {
namespace {

TEST(TextCase, LowersFullUnicodeWithTheRootLocale) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", ""},
      {"HOST-Name.LAN", "host-name.lan"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"\xC4\xB0", "i\xCC\x87"},                   // İ lengthens (root locale, not Turkish)
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},    // ΣΣ: final sigma at the end
      {"bad\xFF", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

// Only A-Z fold: the bytes beside them ('@', '[') and every byte of a non-ASCII letter stay.
TEST(TextCase, AsciiLowerFoldsOnlyAToZ) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"@AZ[`az{", "@az[`az{"},
      {"X-Forwarded-PROTO", "x-forwarded-proto"},
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(ascii_lower(in), out) << in;
}

}  // namespace
}  // namespace korvel::base
