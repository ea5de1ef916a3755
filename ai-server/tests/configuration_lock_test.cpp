// The network configuration lock as root and the server meet it: taken only on a regular
// file with one name reached without a link, never waited for.
#include "korvel/server/network/configuration_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "korvel/testing/files.hpp"

namespace korvel::server::network {
namespace {

namespace fs = std::filesystem;

// Each case lays out its own fresh folder, takes the lock there once and compares a single word
// for the outcome. Where the lock is taken, a second attempt follows while the first is still
// held.
TEST(ConfigurationLock, RefusesWhatIsNotItsOwnFile) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string result;  // "none", "locked" or the code
  };
  const auto plans = [](const fs::path& d) { return d / "firewall-plans"; };
  const auto lock = [](const fs::path& d) { return d / configuration_lock_file; };
  const Case cases[] = {
      {"no folder", [](const fs::path&) {}, "none"},
      {"no file", [&](const fs::path& d) { fs::create_directory(plans(d)); }, "none"},
      {"a regular file",
       [&](const fs::path& d) {
         fs::create_directory(plans(d));
         testing::write_file(lock(d), "");
       },
       "locked"},
      {"a link to a file",
       [&](const fs::path& d) {
         fs::create_directory(plans(d));
         testing::write_file(d / "elsewhere", "");
         fs::create_symlink(d / "elsewhere", lock(d));
       },
       "FIREWALL_PLAN_UNSAFE"},
      {"a second name",
       [&](const fs::path& d) {
         fs::create_directory(plans(d));
         testing::write_file(lock(d), "");
         // The lock's own path is still a regular file and no symbolic link; only its link count
         // of two tells it apart from the accepted case.
         fs::create_hard_link(lock(d), d / "second");
       },
       "FIREWALL_PLAN_UNSAFE"},
      {"a folder", [&](const fs::path& d) { fs::create_directories(lock(d)); },
       "FIREWALL_PLAN_UNSAFE"},
      {"its folder a link",
       [&](const fs::path& d) {
         // Here the file itself is regular and has one name. The link sits one step earlier, at
         // its folder, and is refused with a code of its own.
         fs::create_directory(d / "real");
         testing::write_file(d / "real" / "configuration.lock", "");
         fs::create_directory_symlink(d / "real", plans(d));
       },
       "INVALID_COMPONENT_LOCATION"},
  };
  for (const Case& c : cases) {
    testing::TempFolder dir;
    c.make(dir.path());
    auto first = lock_network_configuration(dir.path());
    // Success has two forms: an empty value when there is nothing to lock, and a held lock.
    // `first` keeps that lock until the end of the loop body, so the second attempt below meets
    // it.
    const std::string got = !first ? first.error().code : (*first ? "locked" : "none");
    EXPECT_EQ(got, c.result) << c.name;
    if (got == "locked") {
      // Held: a second attempt fails at once.
      auto second = lock_network_configuration(dir.path());
      ASSERT_FALSE(second) << c.name;
      EXPECT_EQ(second.error().code, "NETWORK_CONFIGURATION_BUSY");
      EXPECT_EQ(second.error().status, 409);
    }
  }
}

}  // namespace
}  // namespace korvel::server::network
