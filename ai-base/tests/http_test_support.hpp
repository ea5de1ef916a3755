// Helpers for the HTTP server tests: a server on a loopback port served by a context of
// several threads, and a blocking-style client whose every step has a deadline.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "korvel/base/http/server.hpp"
#include "korvel/base/http/tls_server.hpp"

namespace korvel::base::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

using ClientResponse = beast_http::response<beast_http::string_body>;

// serve_loop on 127.0.0.1 and a free port, on a context run by four threads; serve_tls_loop
// when given TLS contexts.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServeOptions options = {},
                      std::shared_ptr<const TlsContextHolder> tls = nullptr)
      : handle(std::make_shared<ListenerHandle>()), work_(asio::make_work_guard(io_)) {
    auto acceptor = bind_listener(io_.get_executor(), asio::ip::make_address("127.0.0.1"), 0);
    EXPECT_TRUE(acceptor.has_value());
    port = acceptor->local_endpoint().port();
    auto done = std::make_shared<std::promise<bool>>();
    finished_ = done->get_future().share();
    auto loop = tls ? serve_tls_loop(std::move(*acceptor), std::move(handler), handle,
                                     std::move(tls), options)
                    : serve_loop(std::move(*acceptor), std::move(handler), handle, options);
    asio::co_spawn(io_, std::move(loop), [done](std::exception_ptr error, Result<void> result) {
      done->set_value(!error && result.has_value());
    });
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        if (!ran_out_told_.exchange(true)) ran_out_.set_value();
      });
    }
  }

  ~TestServer() {
    handle->request_forced_shutdown();
    finished_.wait_for(10s);
    work_.reset();
    // Let the handlers the shutdown posted run out (a watcher left suspended would be freed
    // with the context only in part) before stopping whatever is still pending.
    ran_out_.get_future().wait_for(2s);
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  // True when serve_loop ended with success within `limit`.
  bool finished_within(std::chrono::milliseconds limit) {
    if (finished_.wait_for(limit) != std::future_status::ready) return false;
    return finished_.get();
  }

  asio::io_context& io() { return io_; }

  std::shared_ptr<ListenerHandle> handle;
  std::uint16_t port = 0;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_future<bool> finished_;
  // Told by the first thread whose run() returns: the context has run out of work.
  std::promise<void> ran_out_;
  std::atomic<bool> ran_out_told_{false};
  std::vector<std::thread> threads_;
};

// Waits up to `limit` for `condition` to hold, checking every few milliseconds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A client connection, from 127.0.0.1 or from the loopback address `from` (another peer),
// with the system's receive buffer or one of `receive_buffer` bytes; each call gives up after
// its deadline.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* from = nullptr, int receive_buffer = 0)
      : socket_(io_) {
    boost::system::error_code error;
    if (from != nullptr || receive_buffer > 0) {
      socket_.open(tcp::v4(), error);
      if (!error && from != nullptr)
        socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0), error);
      if (!error && receive_buffer > 0)
        socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer), error);
    }
    if (!error) socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    connected = !error;
  }

  bool send(const std::string& bytes, std::chrono::milliseconds limit = 10s) {
    bool ok = false;
    asio::async_write(socket_, asio::buffer(bytes),
                      [&](boost::system::error_code error, std::size_t) { ok = !error; });
    return run(limit) && ok;
  }

  bool send(beast_http::request<beast_http::string_body> request,
            std::chrono::milliseconds limit = 10s) {
    request.prepare_payload();
    bool ok = false;
    beast_http::async_write(socket_, request,
                            [&](boost::system::error_code error, std::size_t) { ok = !error; });
    return run(limit) && ok;
  }

  // The next response; none on error, end of connection or deadline.
  std::optional<ClientResponse> receive(bool head = false, std::chrono::milliseconds limit = 10s) {
    beast_http::response_parser<beast_http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    bool ok = false;
    beast_http::async_read(socket_, buffer_, parser,
                           [&](boost::system::error_code error, std::size_t) { ok = !error; });
    if (!run(limit) || !ok) return std::nullopt;
    return parser.release();
  }

  std::optional<ClientResponse> exchange(beast_http::verb method, std::string target,
                                         std::string body = {}) {
    beast_http::request<beast_http::string_body> request(method, target, 11);
    request.set(beast_http::field::host, "127.0.0.1");
    request.body() = std::move(body);
    if (!send(std::move(request))) return std::nullopt;
    return receive(method == beast_http::verb::head);
  }

  // Raw bytes until `text` has arrived; false at end of connection or deadline.
  bool read_until(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (raw_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !read_some(left)) return false;
    }
    return true;
  }

  // Raw bytes until at least `size` have arrived in all; false at end of connection or
  // deadline.
  bool read_at_least(std::size_t size, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (raw_.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !read_some(left)) return false;
    }
    return true;
  }

  // True when the server ends the connection within `limit` (what arrives meanwhile is kept).
  bool closed_within(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (!read_some(left)) return !timed_out_;
    }
  }

  const std::string& raw() const { return raw_; }
  tcp::socket& socket() { return socket_; }

  bool connected = false;

 private:
  bool read_some(std::chrono::milliseconds limit) {
    char chunk[65536];
    boost::system::error_code result = asio::error::timed_out;
    std::size_t got = 0;
    socket_.async_read_some(asio::buffer(chunk),
                            [&](boost::system::error_code error, std::size_t n) {
                              result = error;
                              got = n;
                            });
    timed_out_ = !run(limit);
    raw_.append(chunk, got);
    return !timed_out_ && !result;
  }

  // Runs the pending operation; false (and it is cancelled) when the deadline passes.
  bool run(std::chrono::milliseconds limit) {
    io_.restart();
    io_.run_for(limit);
    if (io_.stopped()) return true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
    return false;
  }

  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string raw_;
  bool timed_out_ = false;
};

}  // namespace korvel::base::http::testing
