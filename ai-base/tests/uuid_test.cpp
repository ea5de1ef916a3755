#include "korvel/base/uuid.hpp"

#include <gtest/gtest.h>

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
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        ASSERT_EQ(id[i], '-') << id;
      } else {
        ASSERT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace korvel::base
