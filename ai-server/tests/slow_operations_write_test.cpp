// A slow disk under the operations registry: while a cancellation waits for its write of the
// registry, the routes that read other records answer at once (the write is not made under
// the main lock), and the cancellation answers only once its flag is on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "korvel/server/core_state/operations.hpp"
#include "korvel/server/core_state/operations_file.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/overlap.hpp"
#include "route_probes.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::admin {
namespace {

namespace beast_http = boost::beast::http;
using base::http::Response;
using namespace std::chrono_literals;

class SlowOperationsWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = fixtures::load_state(temp_ / "data");
    ASSERT_TRUE(loaded) << loaded.error().code;
    state_.emplace(std::move(*loaded));
    app_ = startup::build_router(*state_);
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
  Response cancellation;
  // Every read asked while the cancellation waits, from its first moment on.
  const korvel::testing::Overlap overlap = korvel::testing::probe_while(
      [&] {
        cancellation =
            fixtures::call_on_own_loop(app_, beast_http::verb::delete_, "/api/v1/operations/" + id);
      },
      fixtures::ok_reads(app_, {"/health", "/api/v1/settings"}));

  EXPECT_EQ(cancellation.status, beast_http::status::ok) << cancellation.body;
  EXPECT_EQ(cancellation.body, R"({"accepted":true})");
  // The cancellation answered only after its write, so the pause was real, and the flag it
  // answered for is on disk.
  EXPECT_GE(overlap.slow_took, delay);
  const auto stored = core_state::read_operations(temp_ / "data").value().value();
  EXPECT_TRUE(stored.at(id).cancelled);
  EXPECT_GT(overlap.overlapping, 0);
  EXPECT_LT(overlap.slowest, 500ms);
}

}  // namespace
}  // namespace korvel::server::admin
