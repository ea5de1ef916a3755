// The server core against peers that break the rules: malformed and oversized requests,
// slow or stalled ones, and more body bytes than memory allows.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_test_support.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/http/server.hpp"

namespace korvel::base::http {
namespace {

using namespace testing;
using beast_http::status;
using beast_http::verb;

constexpr std::string_view kInvalidRequest =
    R"({"error":{"code":"INVALID_REQUEST","message":"INVALID_REQUEST","type":"invalid_request_error"}})";

// Reads the body and answers with its size, or with the read's error code; GET /ignore
// answers without reading.
asio::awaitable<Response> body_size(Request& request) {
  if (request.path() == "/ignore") co_return Response(status::ok, "ignored");
  auto read = co_await request.read_body();
  if (!read) co_return Response(static_cast<status>(read.error().status), read.error().code);
  co_return Response(status::ok, std::to_string(request.body().size()));
}

std::string post_head(std::uint64_t length, const std::string& target = "/") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

std::string chunked_head(const std::string& target = "/") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// Elapsed time since `start`.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// A field of /proc/self/status in kB.
std::uint64_t status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

TEST(HttpHostileTest, MalformedRequestsAreAnsweredAndClosed) {
  TestServer server(body_size);
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two hosts, one empty", "GET / HTTP/1.1\r\nHost: a\r\nHost:\r\n\r\n", 400},
      {"request line", "GET /\r\nHost: x\r\n\r\n", 400},
      {"method", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"field name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400},
      {"field value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", 400},
      {"content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"transfer coding in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port);
    ASSERT_TRUE(client.send(c.request));
    ASSERT_TRUE(client.closed_within());
    beast_http::response_parser<beast_http::string_body> parser;
    parser.eager(true);
    boost::system::error_code error;
    parser.put(asio::buffer(client.raw()), error);
    ASSERT_FALSE(error) << client.raw();
    ASSERT_TRUE(parser.is_done()) << client.raw();
    const auto& response = parser.get();
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response[beast_http::field::content_type], "application/json");
    EXPECT_FALSE(response.keep_alive());
    if (c.status == 400) {
      EXPECT_EQ(response.body(), kInvalidRequest);
    }
  }
  // The server goes on.
  Client after(server.port);
  auto response = after.exchange(verb::get, "/");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body(), "0");
  // One host, and HTTP/1.0 without a transfer coding, are fine.
  Client old(server.port);
  ASSERT_TRUE(old.send("POST / HTTP/1.0\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  ASSERT_TRUE(old.closed_within());
  EXPECT_TRUE(old.raw().starts_with("HTTP/1.0 200 OK\r\n")) << old.raw();
  EXPECT_TRUE(old.raw().ends_with("\r\n\r\n3")) << old.raw();
}

// A chunked body whose trailer or chunk line passes what the parser keeps fails the body
// read, ends that connection alone, and the server goes on.
TEST(HttpHostileTest, OversizedTrailersAndChunkLinesFailTheBodyAlone) {
  TestServer server(body_size);
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"small trailer", chunked_head() + "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", 200, "3"},
      {"trailer of 70 KiB",
       chunked_head() + "3\r\nabc\r\n0\r\nX-Sum: " + std::string(70000, 'a') + "\r\n\r\n", 413,
       "BODY_TOO_LARGE"},
      {"many trailer fields",
       chunked_head() + "3\r\nabc\r\n0\r\n" +
           [] {
             std::string fields;
             for (int i = 0; i < 2000; ++i)
               fields += "X-" + std::to_string(i) + ": value\r\n";
             return fields;
           }() +
           "\r\n",
       413, "BODY_TOO_LARGE"},
      {"chunk extension of 20 KiB",
       chunked_head() + "3;x=" + std::string(20000, 'a') + "\r\nabc\r\n0\r\n\r\n", 413,
       "BODY_TOO_LARGE"},
      {"chunk size not hex", chunked_head() + "zz\r\nabc\r\n0\r\n\r\n", 400, "INVALID_REQUEST"},
      {"chunk size too large", chunked_head() + "fffffffffffffffffff\r\nabc\r\n", 400,
       "INVALID_REQUEST"},
      {"chunk without its end", chunked_head() + "3\r\nabcX\r\n0\r\n\r\n", 400, "INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port);
    ASSERT_TRUE(client.send(c.request));
    auto response = client.receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_EQ(response->body(), c.body);
    if (c.status != 200) {
      EXPECT_TRUE(client.closed_within());
    }
  }
  Client after(server.port);
  auto response = after.exchange(verb::post, "/", "abcd");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body(), "4");
}

// Announcing a large body reserves nothing: memory grows with the bytes that arrive.
TEST(HttpHostileTest, AnnouncedLengthsReserveNoMemory) {
  ServeOptions options;
  options.body_memory = std::make_shared<BodyMemory>(std::uint64_t{1} << 40);
  TestServer server(body_size, options);
  constexpr int kClients = 24;
  const auto before = status_kb("VmSize");
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server.port));
    ASSERT_TRUE(clients.back()->send(post_head(kDefaultBodyLimit) + "abc"));
  }
  // Each is charged its length and the copy its buffer may need while growing.
  ASSERT_TRUE(eventually([&] {
    return options.body_memory->held() ==
           std::uint64_t{kClients} * (kDefaultBodyLimit + kDefaultBodyLimit / 4);
  })) << "every body is being read";
  const auto grown_mib = (status_kb("VmSize") - std::min(before, status_kb("VmSize"))) / 1024;
  EXPECT_LT(grown_mib, kClients * kDefaultBodyLimit / 1048576 / 4);
  clients.clear();
  EXPECT_TRUE(eventually([&] { return options.body_memory->held() == 0; }));
}

// A one-shot gate a handler waits on.
struct Gate {
  CancellationSource open;
};

TEST(HttpHostileTest, BodyMemoryBoundAnswersServerBusy) {
  Gate gate;
  ServeOptions options;
  options.body_limit = 1000;
  options.body_memory = std::make_shared<BodyMemory>(1000);
  auto memory = options.body_memory;
  TestServer server(
      [&gate](Request& request) -> asio::awaitable<Response> {
        if (request.path() == "/ignore") co_return Response(status::ok, "ignored");
        auto read = co_await request.read_body();
        if (!read) co_return Response(static_cast<status>(read.error().status), read.error().code);
        if (request.path() == "/hold") co_await gate.open.token().wait();
        co_return Response(status::ok, std::to_string(request.body().size()));
      },
      options);

  Client holder(server.port);
  ASSERT_TRUE(holder.send(post_head(600, "/hold") + std::string(600, 'a')));
  ASSERT_TRUE(eventually([&] { return memory->held() == 600; }));

  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string body;
    bool stays_open;
  };
  const std::vector<Case> cases = {
      {"length past what is left", post_head(401) + std::string(401, 'b'), 503, "SERVER_BUSY",
       false},
      {"length within what is left", post_head(400) + std::string(400, 'b'), 200, "400", true},
      {"chunked past what is left",
       chunked_head() + "12c\r\n" + std::string(300, 'c') + "\r\n0\r\n\r\n", 503, "SERVER_BUSY",
       false},
      // An unread body is drained, not kept: it is not charged.
      {"unread body", post_head(900, "/ignore") + std::string(900, 'd'), 200, "ignored", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port);
    ASSERT_TRUE(client.send(c.request));
    auto response = client.receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_EQ(response->body(), c.body);
    if (c.stays_open) {
      ASSERT_TRUE(client.exchange(verb::get, "/ignore").has_value());
    } else {
      EXPECT_TRUE(client.closed_within());
    }
    EXPECT_TRUE(eventually([&] { return memory->held() == 600; })) << memory->held();
  }

  gate.open.cancel();
  auto held = holder.receive();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->body(), "600");
  EXPECT_TRUE(eventually([&] { return memory->held() == 0; }));
  Client after(server.port);
  ASSERT_TRUE(after.send(chunked_head() + "3e8\r\n" + std::string(1000, 'e') + "\r\n0\r\n\r\n"));
  auto response = after.receive();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body(), "1000");
}

ServeOptions short_limits() {
  ServeOptions options;
  options.header_timeout = std::chrono::milliseconds(400);
  options.idle_timeout = std::chrono::milliseconds(400);
  options.body_timeout = std::chrono::milliseconds(400);
  return options;
}

TEST(HttpHostileTest, HeaderDeadlineCoversTheWholeHeader) {
  TestServer server(body_size, short_limits());
  {
    SCOPED_TRACE("silent");
    const auto start = std::chrono::steady_clock::now();
    Client client(server.port);
    EXPECT_TRUE(client.closed_within());
    EXPECT_GE(since(start), std::chrono::milliseconds(400));
  }
  {
    SCOPED_TRACE("one byte at a time");
    const auto start = std::chrono::steady_clock::now();
    Client client(server.port);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(4000, 'a');
    bool closed = false;
    for (std::size_t i = 0; i < request.size() && !closed; ++i) {
      if (!client.send(request.substr(i, 1))) break;
      closed = client.closed_within(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(closed || client.closed_within()) << "a trickling header was never cut";
    EXPECT_GE(since(start), std::chrono::milliseconds(400));
    EXPECT_EQ(client.raw(), "");
  }
}

TEST(HttpHostileTest, IdleKeepAliveIsClosedAfterTheIdleTime) {
  ServeOptions options;
  options.header_timeout = std::chrono::milliseconds(200);
  options.idle_timeout = std::chrono::milliseconds(1500);
  TestServer server(body_size, options);
  Client client(server.port);
  ASSERT_TRUE(client.exchange(verb::get, "/").has_value());
  // Waiting for the next request is not held to the header time.
  EXPECT_FALSE(client.closed_within(std::chrono::milliseconds(600)));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.exchange(verb::get, "/").has_value());
  EXPECT_TRUE(client.closed_within());
  EXPECT_GE(since(start), std::chrono::milliseconds(1500));
}

TEST(HttpHostileTest, StalledBodyIsCutAndAFlowingOneIsNot) {
  ServeOptions options;
  options.body_timeout = std::chrono::milliseconds(1000);
  TestServer server(body_size, options);
  {
    SCOPED_TRACE("stalled");
    Client client(server.port);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(post_head(10) + "abcde"));
    EXPECT_TRUE(client.closed_within());
    EXPECT_GE(since(start), std::chrono::milliseconds(1000));
  }
  {
    SCOPED_TRACE("flowing slower than the whole deadline");
    Client client(server.port);
    ASSERT_TRUE(client.send(post_head(12)));
    for (int i = 0; i < 12; ++i) {
      EXPECT_FALSE(client.closed_within(std::chrono::milliseconds(200)));
      ASSERT_TRUE(client.send("x"));
    }
    auto response = client.receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body(), "12");
  }
}

// Answers take as long as they take: a slow handler and a slow stream pass every limit.
TEST(HttpHostileTest, AnswersHaveNoTimeLimit) {
  TestServer server(
      [](Request& request) -> asio::awaitable<Response> {
        struct Slow final : StreamBody {
          int left = 3;
          asio::awaitable<std::optional<std::string>> next() override {
            if (left-- == 0) co_return std::nullopt;
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(500));
            co_await timer.async_wait(asio::use_awaitable);
            co_return std::string("data: x\n\n");
          }
        };
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(500));
        co_await timer.async_wait(asio::use_awaitable);
        Response response(status::ok, "slow");
        if (request.path() == "/stream") response.stream = std::make_unique<Slow>();
        co_return response;
      },
      short_limits());
  Client client(server.port);
  auto plain = client.exchange(verb::get, "/");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->body(), "slow");
  auto streamed = client.exchange(verb::get, "/stream");
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->body(), "data: x\n\ndata: x\n\ndata: x\n\n");
}

// The test variables of the real binary can lower a time limit, never raise it.
TEST(HttpHostileTest, EnvironmentOnlyLowersTheTimeLimits) {
  struct Case {
    const char* value;
    std::chrono::milliseconds header;
  };
  const std::vector<Case> cases = {
      {nullptr, std::chrono::seconds(30)}, {"2500", std::chrono::milliseconds(2500)},
      {"30000", std::chrono::seconds(30)}, {"30001", std::chrono::seconds(30)},
      {"0", std::chrono::seconds(30)},     {"-5", std::chrono::seconds(30)},
      {"12abc", std::chrono::seconds(30)}, {"99999999999999999999999", std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("KORVEL_TEST_HEADER_TIMEOUT_MS", c.value, 1);
    } else {
      ::unsetenv("KORVEL_TEST_HEADER_TIMEOUT_MS");
    }
    const auto options = serve_options_from_environment();
    EXPECT_EQ(options.header_timeout, c.header);
    EXPECT_EQ(options.idle_timeout, std::chrono::seconds(60));
    EXPECT_EQ(options.body_timeout, std::chrono::seconds(30));
  }
  ::unsetenv("KORVEL_TEST_HEADER_TIMEOUT_MS");
}

}  // namespace
}  // namespace korvel::base::http
