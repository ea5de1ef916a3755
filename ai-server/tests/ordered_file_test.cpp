// A record file whose contents are taken under a lock and written after it: a late write of
// an older staging never replaces a newer one on disk, and writes in their own order land.
#include "korvel/server/storage/ordered_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "korvel/testing/files.hpp"

namespace korvel::server::storage {
namespace {

TEST(OrderedFile, ALateWriteNeverReplacesANewerStaging) {
  testing::TempFolder temp;
  const auto folder = temp / "data";
  std::filesystem::create_directories(folder);
  OrderedFile file(folder, "record.json");
  auto on_disk = [&] { return testing::read_file(folder / "record.json"); };

  const auto older = file.stage(std::string("\"older\""));
  const auto newer = file.stage(std::string("\"newer\""));
  ASSERT_TRUE(file.write(newer));
  EXPECT_EQ(on_disk(), "\"newer\"");
  ASSERT_TRUE(file.write(older));
  EXPECT_EQ(on_disk(), "\"newer\"") << "an older staging replaced a newer one";

  // Written in their own order, each lands; one written again changes nothing.
  const auto third = file.stage(std::string("\"third\""));
  ASSERT_TRUE(file.write(third));
  EXPECT_EQ(on_disk(), "\"third\"");
  ASSERT_TRUE(file.write(newer));
  EXPECT_EQ(on_disk(), "\"third\"");

  // A staging whose text could not be made fails its write and leaves the file.
  const auto broken = file.stage(base::fail("STORAGE_UNAVAILABLE", 500));
  EXPECT_EQ(file.write(broken).error(), (base::Error{"STORAGE_UNAVAILABLE", 500}));
  EXPECT_EQ(on_disk(), "\"third\"");

  // Another file keeps an order of its own.
  OrderedFile other(folder, "other.json");
  ASSERT_TRUE(other.write(other.stage(std::string("1"))));
  EXPECT_EQ(testing::read_file(folder / "other.json"), "1");
}

}  // namespace
}  // namespace korvel::server::storage
