/*
 * Checks the shape and freshness of random session tokens and the make-up of job receipt digests.
 * The digest is compared with a directly computed HMAC and with a fixed value, then shown to
 * change with the subject and with the key.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "korvel/server/security/tokens.hpp"

namespace security = korvel::server::security;

namespace {

TEST(RandomToken, FortyThreeUrlSafeCharactersAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = security::random_token();
    // 43 is the length of 32 bytes in unpadded base64url: 256 bits at 6 bits a character, rounded
    // up.
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(JobReceiptDigest, IsTheHmacOfTheLabelAndTheSubject) {
  // The 8 characters include the colon that separates label and subject.
  ASSERT_EQ(security::kJobReceiptLabel.size(), 8u);
  EXPECT_EQ(security::job_receipt_digest("key", "job-1"),
            security::hmac_sha256_hex("key", "receipt:job-1"));
  // Fixed value, so a change of the label (which would void every receipt given out) shows.
  EXPECT_EQ(security::job_receipt_digest("key", "job-1"),
            "436329e9e1dc370aedd1bd6ac6b011bdfe0f604efbd2b004e443065a6bf173e1");
  EXPECT_NE(security::job_receipt_digest("key", "job-1"),
            security::job_receipt_digest("key", "job-2"));
  EXPECT_NE(security::job_receipt_digest("key", "job-1"),
            security::job_receipt_digest("kez", "job-1"));
}

}  // namespace
