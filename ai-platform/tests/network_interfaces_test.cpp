#include "korvel/platform/network_interfaces.hpp"

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

TEST(NetworkInterfaces, ListsLoopbackWithPrefixesAndNoFe80) {
  auto listed = list_network_interfaces();
  ASSERT_TRUE(listed.has_value());
  bool v4 = false;
  for (const auto& entry : *listed) {
    if (entry.address.ip.is_v6()) {
      EXPECT_FALSE(entry.address.ip.to_v6().is_link_local() &&
                   entry.address.ip.to_v6().to_bytes()[1] == 0x80)
          << entry.name;
    }
    if (entry.address.ip == boost::asio::ip::make_address("127.0.0.1")) {
      v4 = true;
      EXPECT_EQ(entry.name, "lo");
      EXPECT_EQ(entry.address.prefix_length, 8);
      EXPECT_FALSE(entry.address.broadcast.has_value());
      EXPECT_TRUE(entry.index.has_value());
    }
    if (entry.address.ip == boost::asio::ip::make_address("::1")) {
      EXPECT_EQ(entry.address.prefix_length, 128);
    }
  }
  EXPECT_TRUE(v4);
}

}  // namespace
}  // namespace korvel::platform
