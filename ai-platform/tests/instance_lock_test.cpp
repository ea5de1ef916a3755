/*
 * Checks that one holder at a time can have the lock on a state folder, and that a refused caller
 * gets an error at once instead of waiting. A helper process plays the rival that dies, and a
 * second open in this process plays the one that closes. The other tests look at what taking the
 * lock does to the disk: the modes of new and existing folders, and the lock file that stays
 * behind.
 */
#include "korvel/platform/instance_lock.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "korvel/testing/files.hpp"
#include "test_support.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using korvel::testing::mode_of;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;
using testing::HelperProcess;
using testing::UmaskScope;

TEST(InstanceLockTest, SecondProcessFailsAtOnceUntilHolderDies) {
  TempFolder dir;
  const fs::path state = dir / "state";
  HelperProcess holder({"hold-lock", state.string()});
  // The helper's line must arrive before the attempt below, or this process could win the lock
  // first.
  ASSERT_EQ(holder.read_line(), "locked");

  // This test process is the second one: the holder's lock refuses it without waiting.
  const auto refused = acquire_instance_lock(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), IoError::from_errno(EWOULDBLOCK));

  // The kernel releases the lock with the dead process, so the lock file left on disk does not
  // block the next holder.
  holder.kill_and_wait();
  const auto taken = acquire_instance_lock(state);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->valid());
}

// The lock belongs to the open file and not to the process, so even the same process is refused
// until the first handle is closed.
TEST(InstanceLockTest, SecondOpenInSameProcessFailsUntilFirstIsClosed) {
  TempFolder dir;
  auto first = acquire_instance_lock(dir.path());
  ASSERT_TRUE(first);
  const auto second = acquire_instance_lock(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), IoError::from_errno(EWOULDBLOCK));

  first->reset();
  EXPECT_TRUE(acquire_instance_lock(dir.path()));
}

TEST(InstanceLockTest, CreatesPrivateDirectoryAndLockFile) {
  TempFolder dir;
  // A fixed mask makes the modes predictable: 0777 becomes 0755 for the parent and 0666 becomes
  // 0644 for the file.
  UmaskScope mask(0022);
  const fs::path state = dir / "a" / "state";

  ASSERT_TRUE(acquire_instance_lock(state));

  EXPECT_EQ(mode_of(dir / "a"), 0755);
  EXPECT_EQ(mode_of(state), 0700);
  EXPECT_EQ(mode_of(state / "instance.lock"), 0644);
  EXPECT_EQ(fs::file_size(state / "instance.lock"), 0u);
}

// An existing lock file is neither truncated nor removed, and an existing 0755 directory
// is made private.
TEST(InstanceLockTest, ExistingDirectoryAndLockFileKept) {
  TempFolder dir;
  fs::permissions(dir.path(), fs::perms(0755));
  write_file(dir / "instance.lock", "left by an earlier run");

  {
    const auto lock = acquire_instance_lock(dir.path());
    ASSERT_TRUE(lock);
    EXPECT_EQ(mode_of(dir.path()), 0700);
    EXPECT_EQ(read_file(dir / "instance.lock"), "left by an earlier run");
  }
  EXPECT_EQ(read_file(dir / "instance.lock"), "left by an earlier run");
}

TEST(InstanceLockTest, Failures) {
  TempFolder dir;
  write_file(dir / "file", "");
  using namespace std::string_literals;

  const auto under_file = acquire_instance_lock(dir / "file" / "state");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), IoError::from_errno(ENOTDIR));

  // The s suffix keeps the zero byte and the x after it. Cut at that byte, the path would name
  // "state", which must not be created.
  const auto with_nul = acquire_instance_lock((dir / "state").string() + "\0x"s);
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().kind, IoErrorKind::invalid_input);
  EXPECT_FALSE(fs::exists(dir / "state"));
}

}  // namespace
}  // namespace korvel::platform
