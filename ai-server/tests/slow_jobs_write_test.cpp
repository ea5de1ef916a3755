// A slow disk under the job table: while a submission waits for its write of `jobs.json`, the
// routes that read other records answer at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "routed_fixture.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::jobs {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::http::Response;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class SlowJobsWrite : public fixtures::RoutedAdmission {
 protected:
  Response call(beast_http::verb method, const std::string& target, std::string body = "") {
    auto request = fixtures::loopback_request(method, target, {}, std::move(body));
    asio::io_context io;
    auto future = asio::co_spawn(io, app_(*request), asio::use_future);
    io.run();
    return future.get();
  }
};

TEST_F(SlowJobsWrite, HealthAndSettingsDoNotWaitForTheTableWrite) {
  constexpr auto delay = 1500ms;
  (*state_)->jobs.set_write_delay(delay);
  const std::string body = R"({"request":{"model":")" + std::string(fixtures::admission_model) +
                           R"(","messages":[{"role":"user","content":"Hi"}]}})";

  std::atomic<bool> submitted = false;
  Response submission;
  const auto started = Steady::now();
  std::thread submitter([&] {
    submission = call(beast_http::verb::post, "/api/v1/jobs", body);
    submitted = true;
  });

  // Every read asked while the submission waits, from its first moment on.
  int overlapping = 0;
  Steady::duration slowest{};
  while (!submitted) {
    for (const char* target : {"/health", "/api/v1/settings"}) {
      const auto asked = Steady::now();
      const Response answer = call(beast_http::verb::get, target);
      const auto answered = Steady::now();
      EXPECT_EQ(answer.status, beast_http::status::ok) << target << ' ' << answer.body;
      if (!submitted) {
        ++overlapping;
        slowest = std::max(slowest, answered - asked);
      }
    }
    std::this_thread::yield();
  }
  submitter.join();

  EXPECT_EQ(submission.status, beast_http::status::accepted) << submission.body;
  // The submission answered only after its write, so the pause was real.
  EXPECT_GE(Steady::now() - started, delay);
  EXPECT_GT(overlapping, 0);
  EXPECT_LT(slowest, 500ms);
}

}  // namespace
}  // namespace korvel::server::jobs
