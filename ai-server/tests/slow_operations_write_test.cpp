// A slow disk under the operations registry: while a cancellation waits for its write of the
// registry, the routes that read other records answer at once (the write is not made under
// the main lock), and the cancellation answers only once its flag is on disk.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "korvel/server/core_state/operations.hpp"
#include "korvel/server/core_state/operations_file.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::admin {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::http::Response;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class SlowOperationsWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = fixtures::load_state(temp_ / "data");
    ASSERT_TRUE(loaded) << loaded.error().code;
    state_.emplace(std::move(*loaded));
    app_ = startup::build_router(*state_);
  }

  Response call(beast_http::verb method, const std::string& target) {
    auto request = fixtures::loopback_request(method, target);
    asio::io_context io;
    auto future = asio::co_spawn(io, app_(*request), asio::use_future);
    io.run();
    return future.get();
  }

  korvel::testing::TempFolder temp_;
  std::optional<state::AppState> state_;
  base::http::Handler app_;
};

TEST_F(SlowOperationsWrite, HealthAndSettingsDoNotWaitForACancellationsWrite) {
  core_state::CoreLock& records = (*state_)->records;
  const auto started_operation =
      core_state::start_operation(records, core_state::OperationKind::storage, "components", 0);
  ASSERT_TRUE(started_operation) << started_operation.error().code;
  const std::string id = *started_operation;

  constexpr auto delay = 1500ms;
  records.set_operations_write_delay(delay);
  std::atomic<bool> answered = false;
  Response cancellation;
  const auto started = Steady::now();
  std::thread canceller([&] {
    cancellation = call(beast_http::verb::delete_, "/api/v1/operations/" + id);
    answered = true;
  });

  // Every read asked while the cancellation waits, from its first moment on.
  int overlapping = 0;
  Steady::duration slowest{};
  while (!answered) {
    for (const char* target : {"/health", "/api/v1/settings"}) {
      const auto asked = Steady::now();
      const Response answer = call(beast_http::verb::get, target);
      const auto came = Steady::now();
      EXPECT_EQ(answer.status, beast_http::status::ok) << target << ' ' << answer.body;
      if (!answered) {
        ++overlapping;
        slowest = std::max(slowest, came - asked);
      }
    }
    std::this_thread::yield();
  }
  canceller.join();

  EXPECT_EQ(cancellation.status, beast_http::status::ok) << cancellation.body;
  EXPECT_EQ(cancellation.body, R"({"accepted":true})");
  // The cancellation answered only after its write, so the pause was real, and the flag it
  // answered for is on disk.
  EXPECT_GE(Steady::now() - started, delay);
  const auto stored = core_state::read_operations(temp_ / "data").value().value();
  EXPECT_TRUE(stored.at(id).cancelled);
  EXPECT_GT(overlapping, 0);
  EXPECT_LT(slowest, 500ms);
}

}  // namespace
}  // namespace korvel::server::admin
