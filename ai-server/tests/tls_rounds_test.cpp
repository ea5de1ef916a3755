// Booking a failed TLS attempt with its back-off, the renewal time of a validity, and the
// rounds of the TLS task on a hand-moved clock: 10 s apart, skipped in maintenance, while a
// TLS change holds the slot and when nothing is to be done, and ended by the shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "korvel/base/clock.hpp"
#include "korvel/server/https/activation.hpp"
#include "korvel/server/https/renewal.hpp"
#include "korvel/server/tls/record_files.hpp"
#include "korvel/server/tls/state_access.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t t0 = 1'800'000'000;
constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();

TlsConfig config_of(std::string_view mode) {
  TlsConfig config;
  config.mode = base::json::OpenEnum<TlsMode>::from_text(mode);
  config.domain = "test.example";
  config.certificate_file = "/nonexistent/cert.pem";
  config.key_file = "/nonexistent/key.pem";
  return config;
}

TlsState stored(const std::filesystem::path& dir) {
  auto read = read_tls_state(dir);
  EXPECT_TRUE(read.has_value());
  return read && *read ? **read : TlsState{};
}

std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

TEST(RecordTlsFailure, BacksOffWhileAnOrderIsDueAndCountsEveryFailure) {
  struct Case {
    std::uint32_t before;
    std::uint32_t after;
    std::uint64_t delay;
  };
  const Case cases[] = {{0, 1, 60},
                        {1, 2, 120},
                        {2, 3, 240},
                        {3, 4, 480},
                        {4, 5, 960},
                        {5, 6, 1920},
                        {6, 7, 3840},
                        {7, 8, 7680},
                        {8, 9, 15360},
                        {9, 10, 21600},
                        {10, 11, 21600},
                        {40, 41, 21600},
                        {most - 1, most, 21600},
                        {most, most, 21600}};
  // An order pending, or ACME in force, is retried after the delay.
  TlsState pending;
  pending.config = config_of("external");
  pending.pending_config = config_of("letsencrypt");
  TlsState acme;
  acme.config = config_of("letsencrypt");
  for (const TlsState& start : {pending, acme}) {
    for (const Case& c : cases) {
      testing::TempFolder dir;
      TlsRecord record(dir.path());
      base::ManualClock clock(at(t0));
      TlsState before = start;
      before.failures = c.before;
      before.last_error = "OLDER";
      ASSERT_TRUE(write_tls_state(dir.path(), before).has_value());
      record_tls_failure(record, "ACME_DNS_FAILED", clock);
      TlsState expected = before;
      expected.failures = c.after;
      expected.last_error = "ACME_DNS_FAILED";
      expected.retry_at = t0 + c.delay;
      EXPECT_EQ(stored(dir.path()), expected) << c.before;
    }
  }
}

TEST(RecordTlsFailure, ClearsTheRetryWhenNothingIsOrdered) {
  testing::TempFolder dir;
  TlsRecord record(dir.path());
  base::ManualClock clock(at(t0));
  TlsState external;
  external.enabled = true;
  external.config = config_of("external");
  external.retry_at = t0 + 5;
  external.failures = 2;
  ASSERT_TRUE(write_tls_state(dir.path(), external).has_value());
  record_tls_failure(record, "TLS_FILE_UNAVAILABLE", clock);
  TlsState expected = external;
  expected.retry_at.reset();
  expected.failures = 3;
  expected.last_error = "TLS_FILE_UNAVAILABLE";
  EXPECT_EQ(stored(dir.path()), expected);

  // No file yet: the default state is booked.
  testing::TempFolder fresh;
  TlsRecord fresh_record(fresh.path());
  record_tls_failure(fresh_record, "HTTPS_PORT_UNAVAILABLE", clock);
  TlsState booked;
  booked.failures = 1;
  booked.last_error = "HTTPS_PORT_UNAVAILABLE";
  EXPECT_EQ(stored(fresh.path()), booked);
}

TEST(RecordTlsFailure, CountsAClockBefore1970AsZeroAndLeavesAnUnreadableStateAlone) {
  testing::TempFolder dir;
  base::ManualClock clock(at(-500));
  TlsState acme;
  acme.config = config_of("letsencrypt");
  ASSERT_TRUE(write_tls_state(dir.path(), acme).has_value());
  TlsRecord record(dir.path());
  record_tls_failure(record, "ACME_DNS_FAILED", clock);
  EXPECT_EQ(stored(dir.path()).retry_at, std::optional<std::uint64_t>(60));

  const std::string corrupt = R"({"enabled":"yes")";
  testing::write_file(dir.path() / "tls/state.json", corrupt);
  record_tls_failure(record, "ACME_DNS_FAILED", clock);
  EXPECT_EQ(testing::read_file(dir.path() / "tls/state.json"), corrupt);
}

TEST(RenewalTime, TwoThirdsIntoTheValidityButNotBeforeNow) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t not_before, not_after, now, expected;
  };
  const Case cases[] = {
      {1'000'000, 1'900'000, 0, 1'600'000},
      {1'000'000, 1'900'000, 1'700'000, 1'700'000},
      {1'000'000, 1'000'002, 0, 1'000'001},  // rounded down
      // A not-after before the not-before: the larger of not-before and now.
      {1'000'000, 900'000, 0, 1'000'000},
      {1'000'000, 900'000, 1'200'000, 1'200'000},
      // No overflow: the span and the sum stop at the largest value.
      {0, max, 0, max / 3 * 2},
      {max - 10, max, 0, max - 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(https::renewal_time(c.not_before, c.not_after, c.now), c.expected)
        << c.not_before << " " << c.not_after << " " << c.now;
}

// The TLS task over an "external" configuration whose files are missing: each round that
// runs books TLS_FILE_UNAVAILABLE, so the count of failures counts the rounds.
class TlsRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    TlsState tls;
    tls.enabled = true;
    tls.config = config_of("external");
    ASSERT_TRUE(write_tls_state(dir.path(), tls).has_value());
    state.emplace(fixtures::make_state(dir.path(), {}, clock));
    asio::co_spawn(io, https::tls_renewal_task(state->https_parts()),
                   [this](std::exception_ptr) { ended = true; });
    settle();
  }

  ~TlsRounds() override {
    if (!state) return;
    (*state)->shutdown.cancel();
    settle();
    EXPECT_TRUE(ended);
  }

  // Runs the context until the task sleeps on the clock again or has ended: a round's file
  // work comes back from the blocking pool through it.
  void settle() {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    io.poll();
    while (clock.sleepers() == 0 && !ended && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      io.poll();
    }
    ASSERT_TRUE(clock.sleepers() == 1 || ended) << "the task does not go back to sleep";
  }

  void tick(std::chrono::steady_clock::duration step) {
    clock.advance(step);
    settle();
  }

  std::uint32_t rounds() const { return stored(dir.path()).failures; }

  testing::TempFolder dir;
  base::ManualClock clock{at(t0)};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<state::AppState> state;
  bool ended = false;
};

TEST_F(TlsRounds, RunTenSecondsApartCountedFromTheEndOfTheLast) {
  tick(10s - 1ms);
  EXPECT_EQ(rounds(), 0u);
  tick(1ms);
  EXPECT_EQ(rounds(), 1u);
  EXPECT_EQ(stored(dir.path()).last_error, std::optional<std::string>("TLS_FILE_UNAVAILABLE"));
  // An external configuration is never retried on a timer of its own.
  EXPECT_EQ(stored(dir.path()).retry_at, std::nullopt);
  tick(9s);
  EXPECT_EQ(rounds(), 1u);
  tick(1s);
  EXPECT_EQ(rounds(), 2u);
  // Time jumping far ahead brings one round, not the ones missed.
  tick(1h);
  EXPECT_EQ(rounds(), 3u);
}

TEST_F(TlsRounds, SkipInMaintenanceAndWhileTheSlotIsHeld) {
  (*state)->records.lock()->maintenance = true;
  tick(10s);
  EXPECT_EQ(rounds(), 0u);
  (*state)->records.lock()->maintenance = false;

  auto held = (*state)->tls_state.try_lock();
  ASSERT_TRUE(held.has_value());
  tick(10s);
  EXPECT_EQ(rounds(), 0u);
  held.reset();

  tick(10s);
  EXPECT_EQ(rounds(), 1u);
}

TEST_F(TlsRounds, DoNothingWithoutHttpsOrBehindTheReverseProxy) {
  TlsState tls = stored(dir.path());
  tls.config = config_of("reverse_proxy");
  ASSERT_TRUE(write_tls_state(dir.path(), tls).has_value());
  tick(10s);
  EXPECT_EQ(stored(dir.path()), tls);

  tls.config = config_of("external");
  tls.enabled = false;
  ASSERT_TRUE(write_tls_state(dir.path(), tls).has_value());
  tick(10s);
  EXPECT_EQ(stored(dir.path()), tls);
}

TEST_F(TlsRounds, EndAtTheShutdownWithoutAnotherRound) {
  tick(5s);
  (*state)->shutdown.cancel();
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(rounds(), 0u);
}

}  // namespace
}  // namespace korvel::server::tls
