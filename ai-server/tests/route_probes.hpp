// Route calls for the tests that probe what a slow request does to the others: one request
// answered on an event loop of the calling thread's own, so several threads may ask at once,
// and the reads that must not wait, as probes for korvel::testing::probe_while.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/base/http/message.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::fixtures {

inline base::http::Response call_on_own_loop(const base::http::Handler& app,
                                             boost::beast::http::verb method,
                                             const std::string& target, std::string body = "") {
  auto request = loopback_request(method, target, {}, std::move(body));
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, app(*request), boost::asio::use_future);
  io.run();
  return future.get();
}

// One probe per target: a GET through `app` that must answer 200.
inline std::vector<std::function<void()>> ok_reads(const base::http::Handler& app,
                                                   std::initializer_list<const char*> targets) {
  std::vector<std::function<void()>> probes;
  for (const char* target : targets) {
    probes.emplace_back([&app, target] {
      const base::http::Response answer =
          call_on_own_loop(app, boost::beast::http::verb::get, target);
      EXPECT_EQ(answer.status, boost::beast::http::status::ok) << target << ' ' << answer.body;
    });
  }
  return probes;
}

}  // namespace korvel::server::fixtures
