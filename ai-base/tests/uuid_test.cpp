/*
 * Checks generated version 4 UUID texts for layout and uniqueness, parses them back, then checks
 * which spellings give the same 16 bytes and which are refused.
 */
#include "korvel/base/uuid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace korvel::base {
namespace {

TEST(Uuid, VersionFourLayout) {
  std::set<std::string> seen;
  for (int k = 0; k < 1000; ++k) {
    const std::string id = new_uuid_text();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
      // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        ASSERT_EQ(id[i], '-') << id;
      } else {
        ASSERT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // The variant's top two bits are 10, so this digit is binary 10xx: 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated id would leave fewer than 1000.
  EXPECT_EQ(seen.size(), 1000u);
  for (const std::string& id : seen)
    ASSERT_TRUE(parse_uuid_text(id)) << id;
}

TEST(Uuid, ReadsTheFourTextFormsAndNothingElse) {
  const std::array<std::uint8_t, 16> expected{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                              0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  for (const char* text :
       {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000",
        "123e4567e89b12d3a456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
        "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
        "URN:UUID:123e4567-e89b-12d3-a456-426614174000"}) {
    const auto parsed = parse_uuid_text(text);
    // Fatal, so an empty result is never dereferenced below.
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  // The fourth text has the right 36 characters but misplaced hyphens; braces and the URN prefix
  // are refused around 32 bare digits.
  for (const char* text :
       {"", "123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-4266141740000",
        "123e4567e89b-12d3-a456-426614174000-", "123e4567-e89b-12d3-a456-42661417400g",
        "{123e4567-e89b-12d3-a456-426614174000", "{123e4567e89b12d3a456426614174000}",
        "urn:uuid:123e4567e89b12d3a456426614174000",
        "urn:uuid:{123e4567-e89b-12d3-a456-426614174000}",
        " 123e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_FALSE(parse_uuid_text(text)) << text;
  }
}

}  // namespace
}  // namespace korvel::base
