// Helpers shared by the tests of the outbound HTTP client: requests made and sent one by one,
// each on a context of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/base/http/client.hpp"
#include "korvel/base/http/message.hpp"

namespace korvel::base::http::client_testing {

namespace asio = boost::asio;
using beast_http::verb;

// Runs `task` to its end on a context of three threads.
template <class T>
T run_client(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads)
    thread.join();
  return result.get();
}

inline Result<ClientResponse> send(const http::Client& client, ClientRequest request) {
  return run_client(client.request(std::move(request)));
}

inline ClientRequest make_request(std::string url, verb method = verb::get,
                                  std::optional<std::string> body = std::nullopt) {
  ClientRequest request;
  request.method = method;
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

inline ClientRequest with_timeout(ClientRequest request, std::chrono::milliseconds timeout) {
  request.timeout = timeout;
  return request;
}

inline ClientOptions trusting(std::string pem) {
  ClientOptions options;
  options.extra_ca_pem = std::move(pem);
  return options;
}

inline std::shared_ptr<http::Client> make_client(ClientOptions options = {}) {
  auto client = http::Client::create(std::move(options));
  EXPECT_TRUE(client.has_value());
  return client ? *client : nullptr;
}

}  // namespace korvel::base::http::client_testing
