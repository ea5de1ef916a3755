/*
 * Checks that ENOSPC counts as full storage while EIO and a fixed error do not, and that messages
 * come from the fixed text or the system's errno text.
 */
#include "korvel/platform/io_error.hpp"

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

TEST(IoErrorTest, OnlyEnospcIsStorageFull) {
  EXPECT_TRUE(IoError::from_errno(ENOSPC).storage_full());
  EXPECT_FALSE(IoError::from_errno(EIO).storage_full());
  EXPECT_FALSE(IoError::fixed(IoErrorKind::other, kInvalidStoragePath).storage_full());
  EXPECT_EQ(IoError::fixed(IoErrorKind::other, kInvalidStoragePath).message(),
            "Invalid storage path");
  EXPECT_EQ(IoError::from_errno(ENOENT).message(), "No such file or directory");
}

}  // namespace
}  // namespace korvel::platform
