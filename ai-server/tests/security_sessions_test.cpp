// Sessions and login attempt windows on a hand-moved clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "korvel/base/clock.hpp"
#include "korvel/server/security/session_store.hpp"
#include "korvel/server/security/tokens.hpp"

namespace security = korvel::server::security;
using korvel::base::Error;
using korvel::base::ManualClock;
using korvel::base::unix_now;
using std::chrono::seconds;

namespace {

// The refusals are compared as Error values with error() of the store's results, so a test can
// tell the login limit from the session limit although both carry status 429.
const Error kLoginLimit{"LOGIN_LIMIT", 429};
const Error kSessionLimit{"SESSION_LIMIT", 429};

class SessionStoreTest : public ::testing::Test {
 protected:
  // The store takes the time as an argument on its calls, in whole Unix seconds. Reading it from
  // the clock anew each time means that advancing the clock is enough to age windows and sessions.
  std::uint64_t now() const { return unix_now(clock); }

  ManualClock clock{std::chrono::system_clock::time_point(seconds(1'700'000'000))};
  security::SessionStore store;
};

// The window runs from the first attempt and does not slide. Attempts 1 to 10 fall at 0, 5, ... 45
// s and the loop leaves the clock at 50 s, so the later steps land at 54, 59 and 60 s.
TEST_F(SessionStoreTest, EleventhAttemptInTheWindowIsRefusedUntilTheWindowEnds) {
  for (int i = 1; i <= 10; ++i) {
    EXPECT_TRUE(store.count_login_attempt("192.0.2.1", now())) << i;
    clock.advance(seconds(5));  // attempts 1..10 within 50 s of the first
  }
  clock.advance(seconds(4));  // 54 s after the first
  EXPECT_EQ(store.count_login_attempt("192.0.2.1", now()).error(), kLoginLimit);
  EXPECT_EQ(store.login_attempt("192.0.2.1")->count, 11u);  // the refused one stays counted
  // Other peers have windows of their own.
  EXPECT_TRUE(store.count_login_attempt("2001:db8::1", now()));

  clock.advance(seconds(5));  // 59 s
  // This refused attempt at 59 s does not prolong the window, or the one at 60 s would be refused
  // as well.
  EXPECT_EQ(store.count_login_attempt("192.0.2.1", now()).error(), kLoginLimit);
  clock.advance(seconds(1));  // 60 s after the first: a new window
  EXPECT_TRUE(store.count_login_attempt("192.0.2.1", now()));
  // The new window starts at the time of its first attempt, with a count of 1.
  EXPECT_EQ(store.login_attempt("192.0.2.1"), (security::LoginAttempt{now(), 1}));
}

TEST_F(SessionStoreTest, SuccessfulLoginEndsThePeersWindow) {
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(store.count_login_attempt("192.0.2.1", now()));
  // The clock stands still in this test, so it is the started session that clears the peer's
  // record. Without that, just five of the ten attempts below would pass.
  ASSERT_TRUE(store.start_session(security::random_token(), "csrf", 1, "192.0.2.1", now()));
  EXPECT_FALSE(store.login_attempt("192.0.2.1").has_value());
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(store.count_login_attempt("192.0.2.1", now())) << i;
  EXPECT_FALSE(store.count_login_attempt("192.0.2.1", now()));
}

TEST_F(SessionStoreTest, AtMost1024PeersAreTracked) {
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(store.count_login_attempt(
        "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), now()));
  }
  // A new peer is refused on its very first attempt while the table is full.
  EXPECT_EQ(store.count_login_attempt("192.0.2.1", now()).error(), kLoginLimit);
  EXPECT_FALSE(store.login_attempt("192.0.2.1").has_value());  // not tracked
  EXPECT_TRUE(store.count_login_attempt("10.0.0.7", now()));   // a tracked one still counts
  EXPECT_EQ(store.tracked_peer_count(), 1024u);

  // Once their windows are over, the old entries make room on the next login.
  clock.advance(seconds(60));
  EXPECT_TRUE(store.count_login_attempt("192.0.2.1", now()));
  // The login dropped all 1024 ended entries, not just one to make room for itself.
  EXPECT_EQ(store.tracked_peer_count(), 1u);
}

TEST_F(SessionStoreTest, WallClockGoingBackKeepsTheWindow) {
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(store.count_login_attempt("192.0.2.1", now()));
  // The window now starts an hour in the future. Times are unsigned here, so a plain now minus
  // start would wrap to a huge age and look like an ended window.
  clock.set_wall(clock.wall_now() - seconds(3600));
  EXPECT_EQ(store.count_login_attempt("192.0.2.1", now()).error(), kLoginLimit);
}

TEST_F(SessionStoreTest, SessionIsFoundByTokenUntilItExpires) {
  const std::string token = security::random_token();
  const auto expires = store.start_session(token, "the-csrf", 7, "192.0.2.1", now());
  ASSERT_TRUE(expires.has_value());
  // A session lives 28800 s, which is 8 hours, from the time it was started.
  EXPECT_EQ(*expires, now() + 28800);

  EXPECT_EQ(store.find_session(token, now(), 7), (security::Session{"the-csrf", *expires, 7}));
  EXPECT_FALSE(store.find_session(security::random_token(), now(), 7).has_value());
  // The digest of a token does not open the session that the token itself opens.
  EXPECT_FALSE(store.find_session(security::sha256_hex(token), now(), 7).has_value());

  clock.advance(seconds(28799));
  EXPECT_TRUE(store.find_session(token, now(), 7).has_value());
  clock.advance(seconds(1));  // expires_at reached
  // The end is exclusive: found at 28799 s, gone at 28800 s. session_count() takes no time, so the
  // 0 below shows that the session has left the store.
  EXPECT_FALSE(store.find_session(token, now(), 7).has_value());
  EXPECT_EQ(store.session_count(), 0u);
}

TEST_F(SessionStoreTest, RevisionChangeDropsEverySessionOfTheOldRevision) {
  const std::string a = security::random_token();
  const std::string b = security::random_token();
  ASSERT_TRUE(store.start_session(a, "x", 3, "p", now()));
  ASSERT_TRUE(store.start_session(b, "y", 3, "p", now()));
  // Looking up one session with a new revision drops the other one too, which the count of 0 shows
  // before b is ever looked up.
  EXPECT_FALSE(store.find_session(a, now(), 4).has_value());
  EXPECT_EQ(store.session_count(), 0u);
  // Going back to the old revision does not bring them back.
  EXPECT_FALSE(store.find_session(b, now(), 3).has_value());
}

TEST_F(SessionStoreTest, The129thLiveSessionIsRefusedUntilOneExpires) {
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(store.start_session(security::random_token(), "c", 1, "p", now())) << i;
    clock.advance(seconds(1));
  }
  const std::string late = security::random_token();
  EXPECT_EQ(store.start_session(late, "c", 1, "p", now()).error(), kSessionLimit);
  EXPECT_FALSE(store.find_session(late, now(), 1).has_value());
  EXPECT_EQ(store.session_count(), 128u);

  // The first session was made 128 s ago; move to its expiry.
  clock.advance(seconds(28800 - 128));
  // Sessions started at 0 to 127 s and the clock is now at 28800 s. Just the first has expired, as
  // the second lasts until 28801 s, so one place is free and the count is 128 again.
  EXPECT_TRUE(store.start_session(late, "c", 1, "p", now()));
  EXPECT_EQ(store.session_count(), 128u);
}

TEST_F(SessionStoreTest, EndingSessions) {
  const std::string a = security::random_token();
  const std::string b = security::random_token();
  ASSERT_TRUE(store.start_session(a, "x", 1, "p", now()));
  ASSERT_TRUE(store.start_session(b, "y", 1, "p", now()));
  store.end_session(a);
  store.end_session(a);                         // twice is fine
  store.end_session(security::random_token());  // unknown is fine
  EXPECT_FALSE(store.find_session(a, now(), 1).has_value());
  EXPECT_TRUE(store.find_session(b, now(), 1).has_value());
  store.end_all_sessions();
  EXPECT_EQ(store.session_count(), 0u);
}

}  // namespace
