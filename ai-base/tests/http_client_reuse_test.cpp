#include "korvel/base/http/client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "http_client_test_support.hpp"
#include "http_test_support.hpp"

namespace korvel::base::http {
namespace {

using testing::tcp;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using beast_http::status;
using beast_http::verb;

using namespace client_testing;

ClientRequest reusing(ClientRequest request) {
  request.reuse_connection = true;
  return request;
}

// Sends the requests at once, on one context of three threads.
std::vector<Result<ClientResponse>> send_together(const http::Client& client,
                                                  std::vector<ClientRequest> requests) {
  asio::io_context io;
  std::vector<std::future<Result<ClientResponse>>> pending;
  for (auto& request : requests)
    pending.push_back(asio::co_spawn(io, client.request(std::move(request)), asio::use_future));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads)
    thread.join();
  std::vector<Result<ClientResponse>> results;
  for (auto& one : pending)
    results.push_back(one.get());
  return results;
}

// A loopback HTTP/1.1 server, a thread per connection, that counts its connections and
// misbehaves on purpose. It keeps every connection open whatever its answer says, so only
// the client's choice decides whether a connection carries a second request.
//   /ok          200 "ok"
//   /close       200 "ok" with "Connection: close"
//   /old         200 "ok" as HTTP/1.0
//   /bye         200 "ok", then the server closes the connection
//   /stray       200 "ok", then one byte more once send_stray() is called
//   /big         a body of 4 MiB
//   /gather/N…   answered once N requests to this target are waiting
//   /never       no answer until the server stops
class ScriptedServer {
 public:
  enum class Fault { none, hang_up_after_reading, reset_unread };

  explicit ScriptedServer(const std::string& address = "127.0.0.1") : acceptor_(io_) {
    boost::system::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return;
    listening = true;
    port = acceptor_.local_endpoint().port();
    host_ = endpoint.protocol() == tcp::v6() ? "[" + address + "]" : address;
    accepting_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedServer() {
    if (!listening) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Wakes the connection threads wherever they block.
      for (auto& connection : connections_)
        if (connection->open) ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
    }
    changed_.notify_all();
    tcp::socket waker(io_);
    boost::system::error_code ignored;
    waker.connect(acceptor_.local_endpoint(), ignored);
    accepting_.join();
    for (auto& thread : serving_)
      thread.join();
  }

  std::string url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port) + path;
  }

  // Applies to the next request to arrive, on whichever connection.
  void fault_next(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
  }

  // Lets a /stray connection send its byte.
  void send_stray() {
    {
      std::lock_guard lock(mutex_);
      stray_released_ = true;
    }
    changed_.notify_all();
  }

  int accepted() const { return read_counter(&Counters::accepted); }
  int closed() const { return read_counter(&Counters::closed); }
  int reads() const { return read_counter(&Counters::reads); }

  // Waits up to a few seconds for the server's counters to satisfy `condition`.
  template <class Condition>
  bool wait_until(Condition condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return condition(counters_); });
  }

  struct Counters {
    int accepted = 0;
    int closed = 0;
    int reads = 0;
    int strays = 0;
  };

  bool listening = false;
  std::uint16_t port = 0;

 private:
  struct Connection {
    explicit Connection(tcp::socket socket) : socket(std::move(socket)) {}
    tcp::socket socket;
    bool open = true;
  };

  int read_counter(int Counters::*counter) const {
    std::lock_guard lock(mutex_);
    return counters_.*counter;
  }

  void count(int Counters::*counter) {
    {
      std::lock_guard lock(mutex_);
      ++(counters_.*counter);
    }
    changed_.notify_all();
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (error) continue;
      ++counters_.accepted;
      auto connection = std::make_shared<Connection>(std::move(socket));
      connections_.push_back(connection);
      serving_.emplace_back([this, connection] { serve(*connection); });
      changed_.notify_all();
    }
  }

  void serve(Connection& connection) {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code error;
      if (buffer.size() == 0) {
        // Waits for the next request without taking it from the socket.
        char byte;
        connection.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
        if (error) break;
      }
      Fault fault;
      {
        std::lock_guard lock(mutex_);
        fault = std::exchange(fault_, Fault::none);
      }
      // Closing with the request unread makes the kernel reset the connection.
      if (fault == Fault::reset_unread) break;
      beast_http::request<beast_http::string_body> request;
      beast_http::read(connection.socket, buffer, request, error);
      if (error) break;
      count(&Counters::reads);
      if (fault == Fault::hang_up_after_reading || !answer(connection.socket, request)) break;
    }
    {
      std::lock_guard lock(mutex_);
      boost::system::error_code ignored;
      connection.socket.close(ignored);
      connection.open = false;
    }
    count(&Counters::closed);
  }

  // False when the connection is to end.
  bool answer(tcp::socket& socket, const beast_http::request<beast_http::string_body>& request) {
    const std::string target(request.target());
    beast_http::response<beast_http::string_body> response(status::ok, 11);
    response.body() = "ok";
    if (target == "/close") response.set(beast_http::field::connection, "close");
    if (target == "/old") response.version(10);
    if (target == "/big") response.body() = std::string(4 << 20, 'b');
    if (target == "/never") {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_; });
      return false;
    }
    if (target.starts_with("/gather/")) {
      const int wanted = std::stoi(target.substr(8));
      std::unique_lock lock(mutex_);
      ++gathered_[target];
      changed_.notify_all();
      // Bounded: a client that sends the requests one by one fails on the count instead.
      changed_.wait_for(lock, 5s, [&] { return stopping_ || gathered_[target] >= wanted; });
    }
    response.prepare_payload();
    beast_http::response_serializer<beast_http::string_body> serializer(response);
    boost::system::error_code error;
    if (request.method() == verb::head)
      beast_http::write_header(socket, serializer, error);
    else
      beast_http::write(socket, serializer, error);
    if (error || target == "/bye") return false;
    if (target == "/stray") {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || stray_released_; });
      }
      asio::write(socket, asio::buffer("x", 1), error);
      count(&Counters::strays);
    }
    return !error;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string host_;
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Counters counters_;
  Fault fault_ = Fault::none;
  std::map<std::string, int> gathered_;
  bool stopping_ = false;
  bool stray_released_ = false;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> serving_;
};

using Fault = ScriptedServer::Fault;
using Counters = ScriptedServer::Counters;

// Each send runs on a context of its own, so a kept connection also moves between contexts.
TEST(HttpClientReuseTest, KeepsAConnectionOnlyWhenBothSidesAllowIt) {
  struct Case {
    std::string name;
    verb method;
    std::string path;
    bool reuse;
    std::string connection;
    int connections;
  };
  const std::vector<Case> cases = {
      {"asked for", verb::get, "/ok", true, "", 1},
      {"with a request body", verb::post, "/ok", true, "", 1},
      {"not asked for", verb::get, "/ok", false, "", 2},
      {"answer says close", verb::get, "/close", true, "", 2},
      {"HTTP/1.0 answer", verb::get, "/old", true, "", 2},
      {"request says close", verb::get, "/ok", true, "close", 2},
      {"HEAD", verb::head, "/ok", true, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    ASSERT_TRUE(server.listening);
    const auto client = make_client();
    for (int i = 0; i < 2; ++i) {
      auto body = c.method == verb::post ? std::optional<std::string>("{}") : std::nullopt;
      auto request = with_timeout(make_request(server.url(c.path), c.method, body), 10s);
      request.reuse_connection = c.reuse;
      if (!c.connection.empty()) request.headers.set(beast_http::field::connection, c.connection);
      auto response = send(*client, std::move(request));
      ASSERT_TRUE(response.has_value()) << response.error().code;
      EXPECT_EQ(response->status, 200u);
      EXPECT_EQ(response->body, c.method == verb::head ? "" : "ok");
    }
    EXPECT_EQ(server.reads(), 2);
    EXPECT_EQ(server.accepted(), c.connections);
  }
}

TEST(HttpClientReuseTest, AConnectionIdleBeyondTheLimitIsClosedNotReused) {
  ScriptedServer server;
  ASSERT_TRUE(server.listening);
  ClientOptions options;
  options.idle_limit = 50ms;
  const auto client = make_client(options);
  ASSERT_TRUE(send(*client, reusing(make_request(server.url("/ok")))).has_value());
  // The behaviour itself is the wait: the kept connection outlives its limit.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(send(*client, reusing(make_request(server.url("/ok")))).has_value());
  EXPECT_EQ(server.accepted(), 2);
  // The expired one was closed when the second request looked into the pool.
  EXPECT_TRUE(server.wait_until([](const Counters& seen) { return seen.closed == 1; }));
}

// The server ended the kept connection, or sent on it, while it was idle: the check before
// reuse drops it. A POST shows that no resend covered for the check.
TEST(HttpClientReuseTest, AKeptConnectionThatChangedWhileIdleIsDropped) {
  struct Case {
    std::string path;
    verb method;
    bool (*settled)(const Counters&);
  };
  const auto closed = [](const Counters& seen) { return seen.closed == 1; };
  const auto sent = [](const Counters& seen) { return seen.strays == 1; };
  const std::vector<Case> cases = {
      {"/bye", verb::get, closed},
      {"/bye", verb::post, closed},
      {"/stray", verb::get, sent},
      {"/stray", verb::post, sent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " then " + std::string(beast_http::to_string(c.method)));
    ScriptedServer server;
    ASSERT_TRUE(server.listening);
    const auto client = make_client();
    ASSERT_TRUE(send(*client, reusing(make_request(server.url(c.path)))).has_value());
    // A /stray connection sends its byte only now, while it is idle in the pool.
    server.send_stray();
    ASSERT_TRUE(server.wait_until(c.settled));
    auto response =
        send(*client, reusing(with_timeout(make_request(server.url("/ok"), c.method, "{}"), 10s)));
    EXPECT_EQ(response ? response->body : response.error().code, "ok");
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(server.reads(), 2);
  }
}

// A request that failed on a kept connection goes once more over a new one only when the
// server cannot have taken it.
TEST(HttpClientReuseTest, ResendsOnlyWhatTheServerCannotHaveTaken) {
  struct Case {
    std::string name;
    verb method;
    std::string path;
    Fault fault;
    bool kept;
    std::chrono::milliseconds timeout;
    // The body, or the error code.
    std::string outcome;
    int connections;
    int reads;
  };
  const std::vector<Case> cases = {
      {"reset with the request unread", verb::post, "/ok", Fault::reset_unread, true, 10s, "ok", 2,
       2},
      {"closed after reading a GET", verb::get, "/ok", Fault::hang_up_after_reading, true, 10s,
       "ok", 2, 3},
      {"closed after reading a POST", verb::post, "/ok", Fault::hang_up_after_reading, true, 10s,
       "CONNECTION_FAILED", 1, 2},
      {"a new connection closed after reading", verb::get, "/ok", Fault::hang_up_after_reading,
       false, 10s, "CONNECTION_FAILED", 1, 1},
      {"no answer by the deadline", verb::get, "/never", Fault::none, true, 300ms,
       "REQUEST_TIMEOUT", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    ASSERT_TRUE(server.listening);
    const auto client = make_client();
    if (c.kept) {
      ASSERT_TRUE(send(*client, reusing(make_request(server.url("/ok")))).has_value());
    }
    server.fault_next(c.fault);
    auto body = c.method == verb::post ? std::optional<std::string>("{}") : std::nullopt;
    auto response =
        send(*client,
             reusing(with_timeout(make_request(server.url(c.path), c.method, body), c.timeout)));
    EXPECT_EQ(response ? response->body : response.error().code, c.outcome);
    EXPECT_EQ(server.accepted(), c.connections);
    EXPECT_EQ(server.reads(), c.reads);
  }
}

TEST(HttpClientReuseTest, AnAnswerLeftBeforeItsEndClosesItsConnection) {
  auto read_one_piece = [](std::shared_ptr<http::Client> client,
                           std::string target) -> asio::awaitable<std::string> {
    auto stream = co_await client->stream(reusing(with_timeout(make_request(target), 10s)));
    if (!stream) co_return stream.error().code;
    auto piece = co_await stream->next();
    co_return piece ? std::string("piece") : piece.error().code;
  };
  auto over_limit = [](std::shared_ptr<http::Client> client,
                       std::string target) -> asio::awaitable<std::string> {
    auto request = reusing(with_timeout(make_request(target), 10s));
    request.body_limit = 1000;
    auto response = co_await client->request(std::move(request));
    co_return response ? std::string("whole") : response.error().code;
  };
  struct Case {
    std::string name;
    std::function<asio::awaitable<std::string>(std::shared_ptr<http::Client>, std::string)> abandon;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"stream dropped after one piece", read_one_piece, "piece"},
      {"body limit passed", over_limit, "RESPONSE_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    ASSERT_TRUE(server.listening);
    const auto client = make_client();
    EXPECT_EQ(run_client(c.abandon(client, server.url("/big"))), c.outcome);
    // The server's write of the rest fails on the connection the client closed.
    EXPECT_TRUE(server.wait_until([](const Counters& seen) { return seen.closed == 1; }));
    ASSERT_TRUE(send(*client, reusing(make_request(server.url("/ok")))).has_value());
    EXPECT_EQ(server.accepted(), 2);
  }
}

TEST(HttpClientReuseTest, RequestsAtOnceTakeAConnectionEachAndTwoAreKept) {
  ScriptedServer server;
  ASSERT_TRUE(server.listening);
  const auto client = make_client();
  struct Round {
    std::string target;
    int at_once;
    int connections;
  };
  const std::vector<Round> rounds = {
      {"/gather/2/a", 2, 2},
      // Two kept ones and a new one; the three go back, one past the cap is closed.
      {"/gather/3/b", 3, 3},
      {"/gather/3/c", 3, 4},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.target);
    std::vector<ClientRequest> requests;
    for (int i = 0; i < round.at_once; ++i)
      requests.push_back(reusing(with_timeout(make_request(server.url(round.target)), 10s)));
    for (auto& response : send_together(*client, std::move(requests))) {
      ASSERT_TRUE(response.has_value()) << response.error().code;
      EXPECT_EQ(response->body, "ok");
    }
    EXPECT_EQ(server.accepted(), round.connections);
  }
  EXPECT_TRUE(server.wait_until([](const Counters& seen) { return seen.closed == 2; }));
}

TEST(HttpClientReuseTest, DestroyingTheClientClosesItsKeptConnections) {
  ScriptedServer server;
  ASSERT_TRUE(server.listening);
  auto client = make_client();
  ASSERT_TRUE(send(*client, reusing(make_request(server.url("/ok")))).has_value());
  EXPECT_EQ(server.closed(), 0);
  client.reset();
  EXPECT_TRUE(server.wait_until([](const Counters& seen) { return seen.closed == 1; }));
}

TEST(HttpClientReuseTest, ReachesAddressesAndNamesAndKeepsTheirConnections) {
  struct Case {
    std::string listen;
    std::string host;
  };
  // IPv6 last: a machine without ::1 skips it.
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "localhost"},
      {"::1", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ScriptedServer server(c.listen);
    if (!server.listening) GTEST_SKIP() << "no " << c.listen << " on this machine";
    const auto client = make_client();
    const std::string url = "http://" + c.host + ":" + std::to_string(server.port) + "/ok";
    for (int i = 0; i < 2; ++i) {
      auto response = send(*client, reusing(with_timeout(make_request(url), 10s)));
      ASSERT_TRUE(response.has_value()) << response.error().code;
      EXPECT_EQ(response->body, "ok");
    }
    EXPECT_EQ(server.accepted(), 1);
  }
}

}  // namespace
}  // namespace korvel::base::http
