/*
 * Drives the HTTP server through loopback sockets, often with hand-written request bytes, and
 * judges it by what the client receives and by counters such as `open_connections` and `held`. The
 * subjects are body limits and memory, streamed answers, the two kinds of shutdown, and clients
 * that leave early. The server runs on its own threads, so a test first waits for a sign that a
 * handler or stream has reached the wanted state, and only then acts. A few tests need no server
 * and run a single coroutine or call on a local context.
 */
#include "korvel/base/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_test_support.hpp"
#include "http_test_support.hpp"
#include "korvel/base/async/task_set.hpp"
#include "korvel/base/http/signals.hpp"

namespace korvel::base::http {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using beast_http::status;
using beast_http::verb;

// Reads the body and answers with its size, or with the read's error.
asio::awaitable<Response> body_size(Request& request) {
  auto read = co_await request.read_body();
  // The error brings its own HTTP status and code, which lets the cases tell a 413
  // `BODY_TOO_LARGE` from a 503 `SERVER_BUSY`.
  if (!read) co_return Response(static_cast<status>(read.error().status), read.error().code);
  co_return Response(status::ok, std::to_string(request.body().size()));
}

// Answers without reading the body.
asio::awaitable<Response> ignore_body(Request&) {
  co_return Response(status::ok, "ignored");
}

Handler by_path() {
  return [](Request& request) -> asio::awaitable<Response> {
    // The lambda is not a coroutine itself: it returns the chosen handler's awaitable, which holds
    // only a reference to `request`.
    if (request.path() == "/ignore") return ignore_body(request);
    return body_size(request);
  };
}

// Builds the head alone. The caller appends the body, and may send fewer bytes than `length`
// promises to imitate a stalled or cut upload.
std::string post_head(std::uint64_t length, const std::string& target = "/") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

TEST(HttpServerTest, BodyLimitAdmitsTheLimitAndRefusesOneByteMore) {
  TestServer server(by_path(), ServeOptions{.body_limit = 1000});
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
    bool stays_open;
  };
  // Chunk sizes are hexadecimal: `3e8` is 1000, the limit itself, and the extra chunk of one byte
  // makes 1001. A chunked body declares no total, so its excess shows only while it is read. In
  // the last case the handler still answers 200, but the unread body is past the limit, so the
  // connection ends instead of being reused.
  const std::vector<Case> cases = {
      {post_head(1000) + std::string(1000, 'a'), 200, "1000", true},
      {post_head(1001) + std::string(1001, 'a'), 413, "BODY_TOO_LARGE", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
           std::string(1000, 'a') + "\r\n0\r\n\r\n",
       200, "1000", true},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
           std::string(1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n",
       413, "BODY_TOO_LARGE", false},
      // A body nobody read is discarded and the connection goes on.
      {post_head(500, "/ignore") + std::string(500, 'a'), 200, "ignored", true},
      {post_head(1001, "/ignore") + std::string(1001, 'a'), 200, "ignored", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    Client client(server.port);
    ASSERT_TRUE(client.send(c.request));
    auto response = client.receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_EQ(response->body(), c.body);
    if (c.stays_open) {
      // A body size of 0 shows that the next request was parsed from its own start, with no bytes
      // of the earlier body left in the way.
      auto next = client.exchange(verb::get, "/");
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body(), "0");
    } else {
      EXPECT_TRUE(client.closed_within());
    }
  }
}

TEST(HttpServerTest, DefaultLimitIs32MiBOverTheWire) {
  TestServer server(body_size);
  // Both sizes are taken from the constant, so the test follows it if the default changes.
  for (const std::uint64_t size : {kDefaultBodyLimit, kDefaultBodyLimit + 1}) {
    Client client(server.port);
    const std::string body(size, 'x');
    auto response = client.exchange(verb::post, "/", body);
    ASSERT_TRUE(response.has_value()) << size;
    if (size == kDefaultBodyLimit) {
      EXPECT_EQ(response->result_int(), 200u);
      EXPECT_EQ(response->body(), std::to_string(size));
    } else {
      EXPECT_EQ(response->result_int(), 413u);
      EXPECT_EQ(response->body(), "BODY_TOO_LARGE");
    }
  }
}

TEST(HttpServerTest, ExpectContinueLetsTheHandlerReadOrRefuse) {
  TestServer server(by_path(), ServeOptions{.body_limit = 10});
  Client reader(server.port);
  ASSERT_TRUE(
      reader.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  "Content-Length: 4\r\n\r\n"));
  // The body is held back until the interim answer arrives, which shows that the server asks for
  // it and does not just wait.
  ASSERT_TRUE(reader.read_until("100 Continue\r\n\r\n"));
  ASSERT_TRUE(reader.send("abcd"));
  // The interim answer is still in the raw bytes, but its blank line is followed by the next
  // status line, so only the final body can match.
  ASSERT_TRUE(reader.read_until("\r\n\r\n4"));

  Client refused(server.port);
  ASSERT_TRUE(
      refused.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                   "Content-Length: 11\r\n\r\n"));
  // The declared 11 bytes are one over the limit and none is sent, so the refusal rests on the
  // head alone. Waiting for the close also collects the answer that the next checks read.
  ASSERT_TRUE(refused.closed_within());
  EXPECT_TRUE(refused.raw().starts_with("HTTP/1.1 413")) << refused.raw();
  EXPECT_EQ(refused.raw().find("100 Continue"), std::string::npos);
}

// Reads the body a piece at a time: "<bytes> <whether every piece fit the 64 KiB read buffer>
// <most body memory held>", or the read's error.
Handler piecewise(std::shared_ptr<BodyMemory> memory) {
  return [memory](Request& request) -> asio::awaitable<Response> {
    std::uint64_t total = 0;
    std::size_t largest = 0;
    std::uint64_t held = 0;
    for (;;) {
      // There are three outcomes: an error, an empty optional at the end of the body, or a piece.
      auto piece = co_await request.read_body_piece();
      if (!piece) co_return Response(static_cast<status>(piece.error().status), piece.error().code);
      if (!*piece) break;
      total += (*piece)->size();
      largest = std::max(largest, (*piece)->size());
      // Sampled while a piece is in hand, when the read buffer is charged. After the answer the
      // figure would already be falling to zero.
      held = std::max(held, memory->held());
    }
    co_return Response(
        status::ok,
        std::to_string(total) + (largest <= 65536 ? " fits " : " too big ") + std::to_string(held));
  };
}

// A body read piecewise holds one read buffer, charged to the body memory, whatever its
// length; the body limit and the stall deadline hold as for a body read whole.
TEST(HttpServerTest, PiecewiseBodyHoldsOneBufferWithinEveryLimit) {
  ServeOptions options;
  options.body_limit = 3 * 1048576;
  // A share of 100000 bytes for the one peer of this test.
  options.body_memory = std::make_shared<BodyMemory>(400000);
  options.body_timeout = std::chrono::milliseconds(300);
  const auto memory = options.body_memory;
  // Declared before `server`, whose handler refers to it, so it is destroyed only after the
  // server's threads have been joined.
  const Handler pieces = piecewise(memory);
  TestServer server(
      [&pieces](Request& request) -> asio::awaitable<Response> {
        if (request.path() == "/whole") return body_size(request);
        return pieces(request);
      },
      options);
  const std::string limit_body(options.body_limit, 'a');
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string body;
  };
  // In hexadecimal `100000` is 1048576 and `300001` is 3145729, one more than the limit of
  // 3145728. The buffer of 65536 bytes fits the peer's share of 100000, while a body of 1048576
  // read whole does not, hence the 503.
  const std::vector<Case> cases = {
      {"a body of the limit", post_head(limit_body.size()) + limit_body, 200, "3145728 fits 65536"},
      {"chunked", chunked + "100000\r\n" + std::string(1048576, 'b') + "\r\n0\r\n\r\n", 200,
       "1048576 fits 65536"},
      {"no body", post_head(0), 200, "0 fits 0"},
      {"a length past the limit", post_head(limit_body.size() + 1) + limit_body + "a", 413,
       "BODY_TOO_LARGE"},
      {"chunked past the limit", chunked + "300001\r\n" + limit_body + "a\r\n0\r\n\r\n", 413,
       "BODY_TOO_LARGE"},
      // Read whole, the same body does not fit the memory bound.
      {"read whole", post_head(1048576, "/whole") + std::string(1048576, 'c'), 503, "SERVER_BUSY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port);
    ASSERT_TRUE(client.send(c.request));
    auto response = client.receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_EQ(response->body(), c.body);
    // Polled, because the answer can reach the client before the server has given the memory back.
    EXPECT_TRUE(eventually([&] { return memory->held() == 0; })) << memory->held();
  }

  {
    // The handler learns of the stall in time to answer it; then the connection closes.
    SCOPED_TRACE("stalled");
    Client client(server.port);
    // Five of the ten promised bytes, then silence, so the 300 ms body timeout has to end the
    // wait.
    ASSERT_TRUE(client.send(post_head(10) + "abcde"));
    EXPECT_TRUE(client.closed_within());
    EXPECT_TRUE(client.raw().starts_with("HTTP/1.1 408 ")) << client.raw();
    EXPECT_TRUE(client.raw().ends_with("BODY_TIMEOUT")) << client.raw();
    EXPECT_TRUE(eventually([&] { return memory->held() == 0; })) << memory->held();
  }
  {
    SCOPED_TRACE("cut by the peer's end");
    Client client(server.port);
    ASSERT_TRUE(client.send(post_head(10) + "abcde"));
    // Ends only the sending side. The client can still receive, so it sees how the server answers
    // a body that stops short.
    client.socket().shutdown(tcp::socket::shutdown_send);
    auto response = client.receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), 400u);
    EXPECT_EQ(response->body(), "INVALID_REQUEST");
  }
  {
    SCOPED_TRACE("no room for the buffer");
    const auto peer = asio::ip::make_address("127.0.0.1");
    // Takes half of the peer's share. The buffer is charged in full even for three bytes, and
    // 50000 + 65536 = 115536 is over 100000.
    ASSERT_TRUE(memory->try_acquire(peer, 50000));
    Client client(server.port);
    auto response = client.exchange(verb::post, "/", "abc");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), 503u);
    EXPECT_EQ(response->body(), "SERVER_BUSY");
    memory->release(peer, 50000);
  }
}

// Reads a known body piecewise, then tries to read it whole: "[piece]... outcome".
asio::awaitable<void> read_known_body(std::string body, std::string& seen) {
  Request request(Request::Header{}, std::nullopt, false, std::move(body));
  for (;;) {
    auto piece = co_await request.read_body_piece();
    // The early returns leave `seen` short, so an unexpected result shows up as a mismatch in the
    // test.
    if (!piece) co_return;
    if (!*piece) break;
    seen += "[" + std::string(**piece) + "]";
  }
  // Asking again after the end must report the end once more, neither an error nor the same piece
  // a second time.
  auto again = co_await request.read_body_piece();
  if (!again || *again) co_return;
  auto whole = co_await request.read_body();
  seen += whole ? " whole" : " " + whole.error().code;
}

// A body already known comes as one piece; once read piecewise it cannot be read whole.
TEST(HttpServerTest, KnownBodyComesAsOnePiece) {
  // An empty body yields no piece at all, so its expected text starts with the space before the
  // error code.
  for (const auto& [body, expected] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "[abc] INVALID_REQUEST"}, {"", " INVALID_REQUEST"}}) {
    asio::io_context io;
    std::string seen;
    base::testing::spawn(io, read_known_body(body, seen));
    io.run();
    EXPECT_EQ(seen, expected);
  }
}

// A one-shot gate a handler waits on, opened from the test thread.
struct Gate {
  // Cancelling this source opens the gate: the handler waits on its token.
  CancellationSource open;
  // Set by the handler on arrival. A promise can be set only once, so a test may send one request
  // per `Gate` to the path that waits.
  std::promise<void> entered;
};

// A stream that sends one chunk, then waits until cancelled.
class EndlessStream final : public StreamBody {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    // The first chunk tells the test that the stream is running.
    if (first_) {
      first_ = false;
      co_return "data: first\n\n";
    }
    // An hour is far beyond the deadlines of the tests, so in practice only cancellation ends the
    // wait. With `use_awaitable` a cancelled wait throws, and the normal end of the stream below
    // is then not reached.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  bool first_ = true;
};

// The handler keeps a reference, so the `Gate` has to be declared before the server that uses it.
Handler gated_and_streams(Gate& gate) {
  return [&gate](Request& request) -> asio::awaitable<Response> {
    if (request.path() == "/stream") {
      Response response(status::ok, "", "text/event-stream");
      response.stream = std::make_unique<EndlessStream>();
      co_return response;
    }
    if (request.path() == "/slow") {
      // Told before the wait, so the test knows that the request is in progress when it asks for a
      // shutdown.
      gate.entered.set_value();
      co_await gate.open.token().wait();
      co_return Response(status::ok, "finished");
    }
    co_return Response(status::ok, "quick");
  };
}

TEST(HttpServerTest, GracefulShutdownClosesIdleAtOnceAndFinishesAnswerInProgress) {
  Gate gate;
  TestServer server(gated_and_streams(gate));
  Client idle(server.port);
  // A finished exchange leaves a kept-alive connection with no request on it, which is what idle
  // means here.
  ASSERT_TRUE(idle.exchange(verb::get, "/").has_value());
  Client busy(server.port);
  ASSERT_TRUE(busy.send(beast_http::request<beast_http::string_body>(verb::get, "/slow", 11)));
  // Without this wait the shutdown could arrive before the handler has begun, and the connection
  // would not count as busy.
  ASSERT_EQ(gate.entered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(server.handle->open_connections(), 2u);

  const auto requested = std::chrono::steady_clock::now();
  server.handle->request_graceful_shutdown(std::chrono::seconds(30));
  EXPECT_TRUE(idle.closed_within(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - requested, 5s) << "idle waited for the grace";
  // Accepting has stopped.
  ASSERT_TRUE(eventually([&] { return !Client(server.port).connected; }));
  // The idle connection is gone, but the server has to go on while `/slow` is unanswered.
  EXPECT_FALSE(server.finished_within(0ms));

  gate.open.cancel();
  auto response = busy.receive();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body(), "finished");
  // The answer itself announces the close, so the client does not send another request on this
  // connection.
  EXPECT_FALSE(response->keep_alive());
  EXPECT_TRUE(busy.closed_within());
  EXPECT_TRUE(server.finished_within(10s));
  EXPECT_EQ(server.handle->open_connections(), 0u);
}

// A request whose body is still to come has not begun: a graceful shutdown does not wait for
// it, whether its handler already waits for the body or asks for it later.
TEST(HttpServerTest, GracefulShutdownDoesNotWaitForABodyStillToCome) {
  Gate gate;
  ServeOptions options;
  options.body_memory = std::make_shared<BodyMemory>(1 << 20);
  TestServer server(
      [&gate](Request& request) -> asio::awaitable<Response> {
        if (request.path() == "/later") {
          gate.entered.set_value();
          co_await gate.open.token().wait();
        }
        co_return co_await body_size(request);
      },
      options);
  Client reading(server.port);
  ASSERT_TRUE(reading.send(post_head(10) + "abc"));
  // All ten declared bytes are charged though three have arrived. That makes the count a sign that
  // the handler is already waiting for the body.
  ASSERT_TRUE(eventually([&] { return options.body_memory->held() == 10; }));
  Client later(server.port);
  ASSERT_TRUE(later.send(post_head(10, "/later") + "abc"));
  ASSERT_EQ(gate.entered.get_future().wait_for(10s), std::future_status::ready);

  const auto requested = std::chrono::steady_clock::now();
  server.handle->request_graceful_shutdown(std::chrono::seconds(30));
  // Checked while the gate is still shut, so this close cannot depend on the other handler.
  EXPECT_TRUE(reading.closed_within(5s));
  // Only now does the second handler ask for its body, after the shutdown has begun. The missing
  // seven bytes must not be waited for.
  gate.open.cancel();
  EXPECT_TRUE(later.closed_within(5s));
  EXPECT_TRUE(server.finished_within(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - requested, 10s) << "waited for the grace";
  EXPECT_EQ(options.body_memory->held(), 0u);
}

TEST(HttpServerTest, GracePeriodCutsAStreamedAnswer) {
  Gate gate;
  TestServer server(gated_and_streams(gate));
  Client client(server.port);
  ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.read_until("data: first"));
  EXPECT_NE(client.raw().find("Transfer-Encoding: chunked"), std::string::npos) << client.raw();

  const auto requested = std::chrono::steady_clock::now();
  server.handle->request_graceful_shutdown(std::chrono::milliseconds(300));
  EXPECT_TRUE(client.closed_within(10s));
  // The stream is entitled to the whole grace, so a close before 300 ms would be as wrong as none.
  EXPECT_GE(std::chrono::steady_clock::now() - requested, 300ms);
  // The missing last chunk lets the client tell a cut stream from a complete one.
  EXPECT_EQ(client.raw().find("\r\n0\r\n\r\n"), std::string::npos) << "the stream was not cut";
  EXPECT_TRUE(server.finished_within(10s));
}

// The owner may abort serve_loop after asking for the graceful shutdown: the grace still
// bounds what the connections do.
TEST(HttpServerTest, GraceHoldsAfterServeLoopIsAborted) {
  Gate gate;
  asio::io_context io(4);
  // Keeps `run()` from returning when there is nothing to do. It has to be released before the
  // threads are joined, or the joins would not return.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  auto handle = std::make_shared<ListenerHandle>();
  auto acceptor = bind_listener(io.get_executor(), asio::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(acceptor.has_value());
  // Read now, because the acceptor is moved into the serving task below.
  const auto port = acceptor->local_endpoint().port();
  auto listeners = std::make_unique<TaskSet>(io.get_executor());
  // Captures nothing and takes its arguments by value, so the coroutine's frame owns all it uses.
  // It also drops the result of `serve_loop`, leaving a task that returns void.
  auto serving = [](tcp::acceptor a, Handler h,
                    std::shared_ptr<ListenerHandle> l) -> asio::awaitable<void> {
    co_await serve_loop(std::move(a), std::move(h), std::move(l));
  };
  listeners->spawn(serving(std::move(*acceptor), gated_and_streams(gate), handle));
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { io.run(); });

  Client client(port);
  ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.read_until("data: first"));
  handle->request_graceful_shutdown(std::chrono::milliseconds(200));
  // Aborted only after the shutdown was requested. The open stream must still be cut at 200 ms
  // although the accepting task is gone.
  listeners->abort();
  EXPECT_TRUE(client.closed_within(10s));
  EXPECT_TRUE(eventually([&] { return handle->open_connections() == 0; }));

  // The task set goes first, while threads still run the context, then the work guard, then the
  // joins.
  listeners.reset();
  work.reset();
  for (auto& t : threads)
    t.join();
}

TEST(HttpServerTest, ForcedShutdownDropsEveryConnectionAtOnce) {
  Gate gate;
  TestServer server(gated_and_streams(gate));
  // Three connections in different states, one idle, one in mid-stream and one with a handler at
  // work, must all drop without any grace.
  Client idle(server.port);
  ASSERT_TRUE(idle.exchange(verb::get, "/").has_value());
  Client streaming(server.port);
  ASSERT_TRUE(streaming.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(streaming.read_until("data: first"));
  Client busy(server.port);
  ASSERT_TRUE(busy.send(beast_http::request<beast_http::string_body>(verb::get, "/slow", 11)));
  ASSERT_EQ(gate.entered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(server.handle->open_connections(), 3u);

  server.handle->request_forced_shutdown();
  EXPECT_TRUE(idle.closed_within());
  EXPECT_TRUE(streaming.closed_within());
  EXPECT_TRUE(busy.closed_within());
  // The gate was never opened, so not even a status line may have been sent.
  EXPECT_EQ(busy.raw(), "") << "the answer in progress was dropped";
  EXPECT_TRUE(server.finished_within(10s));
  EXPECT_EQ(server.handle->open_connections(), 0u);
}

TEST(HttpServerTest, CountsOpenConnectionsAndPeer) {
  auto peer = [](Request& request) -> asio::awaitable<Response> {
    co_return Response(status::ok, request.peer() ? request.peer()->to_string() : "none");
  };
  TestServer server(peer);
  // Held by pointer because a `Client` contains an `io_context`, which can be neither copied nor
  // moved.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(server.port));
    auto response = clients.back()->exchange(verb::get, "/");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body(), "127.0.0.1");
  }
  EXPECT_EQ(server.handle->open_connections(), 3u);
  clients.pop_back();
  // The server notices the closed socket in its own time, so the count is polled and not read
  // once.
  EXPECT_TRUE(eventually([&] { return server.handle->open_connections() == 2; }));
  server.handle->request_graceful_shutdown();
  EXPECT_TRUE(server.finished_within(10s));
  EXPECT_EQ(server.handle->open_connections(), 0u);
}

// A handler waiting on its own learns that its client left, and stops; a client that sent
// its next request instead is still there, and is answered twice.
TEST(HttpServerTest, AWaitingHandlerLearnsThatItsClientLeft) {
  // Atomic because the server's threads write it while the test thread reads it.
  std::atomic<int> left{0};
  CancellationSource release;
  TestServer server([&](Request& request) -> asio::awaitable<Response> {
    // With the body out of the way, what can still arrive is the client's end or its next request,
    // and `peer_closed` has to tell these apart.
    if (!co_await request.read_body()) co_return Response(status::bad_request);
    if (request.path() != "/wait") co_return Response(status::ok, "next");
    const CancellationToken released = release.token();
    // `||` finishes with the first of the two waits and cancels the other. Index 0 means that the
    // client left, index 1 that the test released the handler.
    auto waited = co_await (request.peer_closed() || released.wait());
    if (waited.index() == 0) ++left;
    co_return Response(status::ok, waited.index() == 0 ? "left" : "stayed");
  });
  {
    Client leaving(server.port);
    ASSERT_TRUE(leaving.send(post_head(4, "/wait") + "body"));
  }
  EXPECT_TRUE(eventually([&] { return left == 1; }));

  Client staying(server.port);
  // Both requests go out in one write, so bytes of the second are waiting while the first handler
  // runs. They must not be taken for a departure.
  ASSERT_TRUE(staying.send(post_head(4, "/wait") + "body" + post_head(0, "/next")));
  // This has to run its full 200 ms: `left` is 1 from the first client, and a 2 would mean that
  // the staying client was given up.
  EXPECT_FALSE(eventually([&] { return left == 2; }, 200ms));
  release.cancel();
  auto first = staying.receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body(), "stayed");
  auto second = staying.receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body(), "next");
  EXPECT_EQ(left, 1);
}

// A stream with nothing to send is dropped as soon as its client leaves, not at its next write.
TEST(HttpServerTest, AQuietStreamEndsWhenItsClientLeaves) {
  struct QuietStream final : StreamBody {
    explicit QuietStream(std::atomic<bool>& d) : dropped(d) {}
    // The destructor is the sign the test waits for: the server has let go of the stream.
    ~QuietStream() override { dropped = true; }
    asio::awaitable<std::optional<std::string>> next() override {
      if (std::exchange(first, false)) co_return "data: first\n\n";
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
      co_return std::nullopt;
    }
    std::atomic<bool>& dropped;
    bool first = true;
  };
  // Declared before the server, since the stream writes to it through a reference when it is
  // destroyed.
  std::atomic<bool> dropped{false};
  TestServer server([&](Request&) -> asio::awaitable<Response> {
    Response response(status::ok, "", "text/event-stream");
    response.stream = std::make_unique<QuietStream>(dropped);
    co_return response;
  });
  {
    Client leaving(server.port);
    ASSERT_TRUE(leaving.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(leaving.read_until("data: first"));
  }
  // The poll gives up after five seconds, long before the stream's timer of an hour, so only the
  // client's departure can explain a drop in time.
  EXPECT_TRUE(eventually([&] { return dropped.load(); }));
}

TEST(HttpServerTest, Http10StreamEndsWithTheConnection) {
  Gate gate;
  TestServer server([](Request&) -> asio::awaitable<Response> {
    struct Two final : StreamBody {
      int left = 2;
      asio::awaitable<std::optional<std::string>> next() override {
        // Two calls give a part each and the third ends the stream.
        if (left-- > 0) co_return std::string("part");
        co_return std::nullopt;
      }
    };
    Response response(status::ok);
    response.stream = std::make_unique<Two>();
    co_return response;
  });
  Client old(server.port);
  // HTTP/1.0 has no chunked coding, so the parts arrive bare and the closing connection marks the
  // end.
  ASSERT_TRUE(old.send("GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(old.closed_within());
  EXPECT_TRUE(old.raw().ends_with("\r\n\r\npartpart")) << old.raw();
  Client chunked(server.port);
  ASSERT_TRUE(chunked.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(chunked.read_until("0\r\n\r\n"));
  // Each call of `next` becomes one chunk: its size of 4, the text, and after both the empty last
  // chunk.
  EXPECT_TRUE(chunked.raw().ends_with("4\r\npart\r\n4\r\npart\r\n0\r\n\r\n")) << chunked.raw();
}

TEST(HttpServerTest, BindReportsTheFailingStep) {
  asio::io_context io;
  auto first = bind_listener(io.get_executor(), asio::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(first.has_value());
  const auto port = first->local_endpoint().port();
  // `first` still holds the port, so the failure must come from the bind step and say so.
  auto second = bind_listener(io.get_executor(), asio::ip::make_address("127.0.0.1"), port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().step, ListenerStep::bind);
  EXPECT_EQ(second.error().error, asio::error::address_in_use);
  EXPECT_TRUE(first->non_blocking());
}

TEST(HttpServerTest, StopSignalsCancelTheShutdown) {
  // A new context and source for each signal, so that the first cancellation cannot pass for the
  // second.
  for (const int number : {SIGTERM, SIGINT}) {
    asio::io_context io;
    CancellationSource shutdown;
    base::testing::spawn(io, shutdown_signal_task(shutdown));
    base::testing::run_ready(io);  // the handler is now registered
    EXPECT_FALSE(shutdown.is_cancelled());
    // Sent to the test process itself. The handler must be registered by then, because the default
    // action of either signal would end the process.
    ASSERT_EQ(::kill(::getpid(), number), 0);
    // A context that has stopped runs nothing more until it is restarted.
    io.restart();
    io.run_for(10s);
    EXPECT_TRUE(shutdown.is_cancelled()) << number;
  }
}

}  // namespace
}  // namespace korvel::base::http
