#include "korvel/base/http/client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>

#include "http_test_support.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/async/task_set.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::base::http {
namespace {

using testing::tcp;
using testing::TestServer;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using beast_http::status;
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

Result<ClientResponse> send(const http::Client& client, ClientRequest request) {
  return run_client(client.request(std::move(request)));
}

ClientRequest make_request(std::string url, verb method = verb::get,
                           std::optional<std::string> body = std::nullopt) {
  ClientRequest request;
  request.method = method;
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

ClientRequest with_timeout(ClientRequest request, std::chrono::milliseconds timeout) {
  request.timeout = timeout;
  return request;
}

ClientOptions trusting(std::string pem) {
  ClientOptions options;
  options.extra_ca_pem = std::move(pem);
  return options;
}

std::shared_ptr<http::Client> make_client(ClientOptions options = {}) {
  auto client = http::Client::create(std::move(options));
  EXPECT_TRUE(client.has_value());
  return client ? *client : nullptr;
}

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

// A one-certificate TLS server on loopback answering every request with "secure".
class TlsServer {
 public:
  explicit TlsServer(const korvel::testing::TempFolder& folder)
      : tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    const auto key = folder / "key.pem";
    cert_path = folder / "cert.pem";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
        key.string() + "' -out '" + cert_path.string() + "' 2>/dev/null";
    made = std::system(command.c_str()) == 0;
    if (!made) return;
    tls_.use_certificate_chain_file(cert_path.string());
    tls_.use_private_key_file(key.string(), asio::ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }

  ~TlsServer() {
    if (!thread_.joinable()) return;
    stop_ = true;
    tcp::socket waker(io_);
    boost::system::error_code ignored;
    waker.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  bool made = false;
  std::filesystem::path cert_path;
  std::uint16_t port = 0;

 private:
  void serve() {
    while (!stop_) {
      boost::system::error_code error;
      asio::ssl::stream<tcp::socket> stream(io_, tls_);
      acceptor_.accept(stream.next_layer(), error);
      if (error || stop_) continue;
      stream.handshake(asio::ssl::stream_base::server, error);
      if (error) continue;
      beast::flat_buffer buffer;
      beast_http::request<beast_http::string_body> request;
      beast_http::read(stream, buffer, request, error);
      if (error) continue;
      beast_http::response<beast_http::string_body> response(status::ok, 11);
      response.body() = "secure";
      response.prepare_payload();
      beast_http::write(stream, response, error);
      stream.shutdown(error);
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HttpClientTlsTest, VerifiesTheCertificateAndTheHostName) {
  korvel::testing::TempFolder folder;
  TlsServer server(folder);
  ASSERT_TRUE(server.made);
  const auto trusted = make_client(trusting(korvel::testing::read_file(server.cert_path)));
  const auto plain = make_client();
  const std::string port = std::to_string(server.port);

  auto answer = send(*trusted, with_timeout(make_request("https://localhost:" + port + "/"), 10s));
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "secure");

  struct Case {
    const http::Client* client;
    std::string url;
  };
  const std::vector<Case> refused = {
      // Not in the system trust store.
      {plain.get(), "https://localhost:" + port + "/"},
      // The certificate names "localhost", not the address.
      {trusted.get(), "https://127.0.0.1:" + port + "/"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    auto response = send(*c.client, with_timeout(make_request(c.url), 10s));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), (Error{"TLS_FAILED", 0}));
  }
}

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
