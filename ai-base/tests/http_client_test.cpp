#include "korvel/base/http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_client_test_support.hpp"
#include "http_test_support.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/async/task_set.hpp"

namespace korvel::base::http {
namespace {

using testing::TestServer;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using beast_http::status;
using beast_http::verb;

using namespace client_testing;

// Gives "one", "two", "three", each after the gate before it opens.
class GatedStream final : public StreamBody {
 public:
  explicit GatedStream(std::vector<CancellationSource> gates) : gates_(std::move(gates)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    static const std::vector<std::string> pieces = {"one", "two", "three"};
    if (index_ > 0) co_await gates_[index_ - 1].token().wait();
    if (index_ == pieces.size()) co_return std::nullopt;
    co_return pieces[index_++];
  }

 private:
  std::vector<CancellationSource> gates_;
  std::size_t index_ = 0;
};

// The routes of the test server.
struct Routes {
  CancellationSource release_slow;
  std::vector<CancellationSource> gates{3};

  Handler handler() {
    return [this](Request& request) -> asio::awaitable<Response> {
      const std::string path(request.path());
      if (path == "/echo") {
        co_await request.read_body();
        Response response(status::ok, std::string(request.method_text()) + " " +
                                          std::string(request.target()) + " " + request.body());
        response.headers.set("x-seen", request.header()["x-test"]);
        response.headers.set("x-agent", request.header()[beast_http::field::user_agent]);
        co_return response;
      }
      if (path == "/moved") {
        Response response(status::found, "elsewhere");
        response.headers.set(beast_http::field::location, "/echo");
        co_return response;
      }
      if (path.starts_with("/size/"))
        co_return Response(status::ok, std::string(std::stoul(path.substr(6)), 'z'));
      if (path == "/slow") {
        co_await release_slow.token().wait();
        co_return Response(status::ok, "late");
      }
      if (path == "/stream") {
        Response response(status::ok);
        response.stream = std::make_unique<GatedStream>(gates);
        co_return response;
      }
      co_return Response(status::not_found);
    };
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port) + path;
  }

  Routes routes;
  TestServer server{routes.handler()};
  std::shared_ptr<http::Client> client = make_client();
};

TEST_F(HttpClientTest, SendsMethodTargetHeadersAndBody) {
  struct Case {
    verb method;
    std::string path;
    std::optional<std::string> body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {verb::get, "/echo?a=1&b=2#frag", std::nullopt, "GET /echo?a=1&b=2 "},
      {verb::post, "/echo", std::string("{\"x\":1}"), "POST /echo {\"x\":1}"},
      {verb::post, "/echo", std::nullopt, "POST /echo "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto request = make_request(url(c.path), c.method, c.body);
    request.headers.set("x-test", "value 1");
    auto response = send(*client, std::move(request));
    ASSERT_TRUE(response.has_value()) << response.error().code;
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, c.expected);
    EXPECT_EQ(response->headers["x-seen"], "value 1");
    // No user agent is sent.
    EXPECT_EQ(response->headers["x-agent"], "");
  }
}

TEST_F(HttpClientTest, HandsBackARedirectUnfollowed) {
  auto response = send(*client, make_request(url("/moved")));
  ASSERT_TRUE(response.has_value()) << response.error().code;
  EXPECT_EQ(response->status, 302u);
  EXPECT_EQ(response->headers[beast_http::field::location], "/echo");
  EXPECT_EQ(response->body, "elsewhere");
}

TEST_F(HttpClientTest, BodyLimitAdmitsTheLimitAndRefusesOneByteMore) {
  // Large enough to arrive in several pieces.
  constexpr std::uint64_t limit = 300000;
  for (const std::uint64_t size : {limit, limit + 1, std::uint64_t{0}}) {
    SCOPED_TRACE(size);
    auto request = make_request(url("/size/" + std::to_string(size)));
    request.body_limit = limit;
    auto response = send(*client, std::move(request));
    if (size <= limit) {
      ASSERT_TRUE(response.has_value()) << response.error().code;
      EXPECT_EQ(response->body.size(), size);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error(), (Error{"RESPONSE_TOO_LARGE", 0}));
    }
  }
}

TEST_F(HttpClientTest, DeadlineCoversTheWholeExchange) {
  const auto started = std::chrono::steady_clock::now();
  auto response = send(*client, with_timeout(make_request(url("/slow")), 200ms));
  const auto took = std::chrono::steady_clock::now() - started;
  routes.release_slow.cancel();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, "REQUEST_TIMEOUT");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
}

TEST_F(HttpClientTest, DeadlineHoldsWhileAStreamedBodyIsRead) {
  auto task = [](std::shared_ptr<http::Client> client,
                 std::string target) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto stream = co_await client->stream(with_timeout(make_request(target), 300ms));
    if (!stream) {
      seen.push_back(stream.error().code);
      co_return seen;
    }
    // The second piece never comes: its gate stays shut.
    for (int i = 0; i < 3; ++i) {
      auto piece = co_await stream->next();
      seen.push_back(piece ? piece->value_or("end") : piece.error().code);
    }
    co_return seen;
  };
  const auto seen = run_client(task(client, url("/stream")));
  for (auto& gate : routes.gates)
    gate.cancel();
  // A failure stays: the later call gives it again.
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "REQUEST_TIMEOUT", "REQUEST_TIMEOUT"}));
}

TEST_F(HttpClientTest, StreamGivesTheBodyPieceByPiece) {
  auto task =
      [](std::shared_ptr<http::Client> client, std::string target,
         std::vector<CancellationSource> gates) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto stream = co_await client->stream(with_timeout(make_request(target), 10s));
    if (!stream) {
      seen.push_back(stream.error().code);
      co_return seen;
    }
    seen.push_back(std::to_string(stream->status()));
    seen.push_back(std::string(stream->headers()[beast_http::field::transfer_encoding]));
    for (std::size_t i = 0;; ++i) {
      auto piece = co_await stream->next();
      if (!piece) {
        seen.push_back(piece.error().code);
        break;
      }
      if (!*piece) break;
      seen.push_back(**piece);
      // The server writes the next piece only once this one has arrived.
      if (i < gates.size()) gates[i].cancel();
    }
    co_return seen;
  };
  const auto seen = run_client(task(client, url("/stream"), routes.gates));
  EXPECT_EQ(seen, (std::vector<std::string>{"200", "chunked", "one", "two", "three"}));
}

// A large body comes in large pieces, not in pieces of the size the answer's head needed:
// each piece costs its caller a step (a download writes each to disk before the next).
TEST_F(HttpClientTest, StreamGivesALargeBodyInLargePieces) {
  auto task = [](std::shared_ptr<http::Client> client,
                 std::string target) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    std::size_t total = 0, largest = 0;
    auto stream = co_await client->stream(with_timeout(make_request(target), 10s));
    if (!stream) co_return std::pair{total, largest};
    for (;;) {
      auto piece = co_await stream->next();
      if (!piece || !*piece) break;
      total += (*piece)->size();
      largest = std::max(largest, (*piece)->size());
    }
    co_return std::pair{total, largest};
  };
  const auto [total, largest] = run_client(task(client, url("/size/1048576")));
  EXPECT_EQ(total, 1048576u);
  EXPECT_GT(largest, 4096u);
}

// A caller aborted while pieces keep arriving: the cancellation handed to the exchange's
// strand may land just as a step ends, and must find nothing freed (run under ASan).
TEST_F(HttpClientTest, AbortWhileReadingEndsCleanly) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io;
    TaskSet tasks(io.get_executor());
    std::atomic<bool> reading = false;
    std::atomic<bool> finished = false;
    auto task = [](std::shared_ptr<http::Client> client, std::string target,
                   std::atomic<bool>& started, std::atomic<bool>& ended) -> asio::awaitable<void> {
      auto stream = co_await client->stream(make_request(target));
      if (stream) {
        for (;;) {
          auto piece = co_await stream->next();
          started = true;
          if (!piece || !*piece) break;
        }
      }
      ended = true;
    };
    tasks.spawn(task(client, url("/size/8000000"), reading, finished));
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&io] { io.run(); });
    while (!reading && !finished)
      std::this_thread::yield();
    tasks.abort();
    for (auto& thread : threads)
      thread.join();
    EXPECT_EQ(tasks.size(), 0u);
    EXPECT_EQ(tasks.failed(), 0u);
  }
}

TEST_F(HttpClientTest, RefusesBadInputAndReportsConnectFailure) {
  // Bound but not listening: connections are refused, and while it is held no other
  // socket can take the port (a closed one could be taken by anyone meanwhile).
  asio::ip::tcp::socket closed(server.io());
  closed.open(asio::ip::tcp::v4());
  closed.bind({asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = closed.local_endpoint().port();

  auto injected = make_request(url("/echo"));
  injected.headers.set("x-test", "a\r\nx-evil: 1");
  struct Case {
    ClientRequest request;
    std::string code;
  };
  std::vector<Case> cases;
  cases.push_back(
      {make_request("http://127.0.0.1:" + std::to_string(closed_port) + "/"), "CONNECT_FAILED"});
  cases.push_back({make_request("ftp://127.0.0.1/"), "INVALID_URL"});
  cases.push_back({make_request("/echo"), "INVALID_URL"});
  cases.push_back({make_request("http://user:secret@127.0.0.1/"), "INVALID_URL"});
  cases.push_back({make_request("http://name.invalid/"), "RESOLVE_FAILED"});
  cases.push_back({std::move(injected), "INVALID_REQUEST"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.request.url);
    auto response = send(*client, std::move(c.request));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), (Error{c.code, 0}));
  }
}

}  // namespace
}  // namespace korvel::base::http
