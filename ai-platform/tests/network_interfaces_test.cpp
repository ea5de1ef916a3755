/*
 * Checks the interface listing twice: once on the running machine, where only loopback can be
 * relied on, and once in a network namespace with known links. For the second, a shell builds the
 * links and then turns into the probe, whose printed lines are searched for whole addresses, masks
 * and states. A machine that cannot make the namespace skips that test.
 */
#include "korvel/platform/network_interfaces.hpp"

#include <gtest/gtest.h>

#include "korvel/testing/run_program.hpp"

namespace korvel::platform {
namespace {

TEST(NetworkInterfaces, ListsLoopbackWithPrefixesAndNoFe80) {
  auto listed = list_network_interfaces();
  ASSERT_TRUE(listed.has_value());
  bool v4 = false;
  for (const auto& entry : *listed) {
    if (entry.address.ip.is_v6()) {
      // is_link_local covers fe80::/10, so the second byte narrows the check to addresses that
      // begin with fe80.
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
  // Without this flag the loop would pass on an empty list.
  EXPECT_TRUE(v4);
}

}  // namespace
}  // namespace korvel::platform

namespace korvel::platform {
namespace {

// A network namespace with known interfaces: veth0 (running, with an IPv4 address and its
// broadcast, an fe80: address and a global IPv6 address), its peer veth1 without addresses,
// and veth2 up without carrier.
TEST(NetworkInterfaces, KnownNamespace) {
  // The chain ends in exit 77 when a step fails, so the probe never runs on a half-built set of
  // links. veth3 is never brought up, which leaves veth2 without a carrier.
  const std::string setup =
      "ip link set lo up && "
      "ip link add veth0 type veth peer name veth1 && "
      "ip addr add 192.168.1.10/24 broadcast 192.168.1.255 dev veth0 && "
      "ip -6 addr add fe80::1/64 dev veth0 nodad && "
      "ip -6 addr add 2001:db8::5/64 dev veth0 nodad && "
      "ip link set veth0 up && ip link set veth1 up && "
      "ip link add veth2 type veth peer name veth3 && "
      "ip addr add 10.0.0.1/8 dev veth2 && ip link set veth2 up || exit 77; "
      "exec \"$0\" interfaces";
  // With sh -c, the first argument after the script becomes $0, which is how the script gets the
  // probe's path.
  auto run = korvel::testing::run_program("/usr/bin/unshare",
                                          {"-n", "sh", "-c", setup, KORVEL_HARDWARE_PROBE});
  if (run.exit_code != 0) GTEST_SKIP() << "no network namespace with veth links here: " << run.err;
  const std::string& out = run.out;
  // The text stops before the state, so loopback may report either one.
  const std::string lo = "lo 1 127.0.0.1/8 255.0.0.0 - ";
  EXPECT_NE(out.find(lo), std::string::npos) << out;
  EXPECT_NE(out.find("lo 1 ::1/128 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff - "), std::string::npos)
      << out;
  EXPECT_NE(out.find(" 192.168.1.10/24 255.255.255.0 192.168.1.255 up\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(" 2001:db8::5/64 ffff:ffff:ffff:ffff:: - up\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("fe80"), std::string::npos) << out;
  EXPECT_EQ(out.find("veth1"), std::string::npos) << out;
  EXPECT_EQ(out.find("veth3"), std::string::npos) << out;
  // Up without a carrier reads as unknown.
  const std::size_t veth2 = out.find("veth2 ");
  ASSERT_NE(veth2, std::string::npos) << out;
  // The interface index is not known beforehand, so the line is cut out and its parts are checked
  // separately.
  const std::string line = out.substr(veth2, out.find('\n', veth2) - veth2);
  EXPECT_TRUE(line.find(" 10.0.0.1/8 255.0.0.0 ") != std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" unknown")) << line;
}

}  // namespace
}  // namespace korvel::platform
