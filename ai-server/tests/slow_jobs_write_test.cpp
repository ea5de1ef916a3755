// A slow disk under the job table: while a submission waits for its write of `jobs.json`, the
// routes that read other records answer at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "korvel/testing/overlap.hpp"
#include "route_probes.hpp"
#include "routed_fixture.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::jobs {
namespace {

namespace beast_http = boost::beast::http;
using base::http::Response;
using namespace std::chrono_literals;

class SlowJobsWrite : public fixtures::RoutedAdmission {};

TEST_F(SlowJobsWrite, HealthAndSettingsDoNotWaitForTheTableWrite) {
  constexpr auto delay = 1500ms;
  (*state_)->jobs.set_write_delay(delay);
  const std::string body = R"({"request":{"model":")" + std::string(fixtures::admission_model) +
                           R"(","messages":[{"role":"user","content":"Hi"}]}})";

  Response submission;
  // Every read asked while the submission waits, from its first moment on.
  const korvel::testing::Overlap overlap = korvel::testing::probe_while(
      [&] {
        submission = fixtures::call_on_own_loop(app_, beast_http::verb::post, "/api/v1/jobs", body);
      },
      fixtures::ok_reads(app_, {"/health", "/api/v1/settings"}));

  EXPECT_EQ(submission.status, beast_http::status::accepted) << submission.body;
  // The submission answered only after its write, so the pause was real.
  EXPECT_GE(overlap.slow_took, delay);
  EXPECT_GT(overlap.overlapping, 0);
  EXPECT_LT(overlap.slowest, 500ms);
}

}  // namespace
}  // namespace korvel::server::jobs
