// Kept https connections: a TLS server on loopback, with a certificate from a test CA made
// at test time, that counts its connections and handshakes and closes on purpose.
#include "korvel/base/http/client.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/system/system_error.hpp>

#include "http_client_test_support.hpp"
#include "http_test_support.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::base::http {
namespace {

using testing::tcp;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using beast_http::status;
using beast_http::verb;

using namespace client_testing;

// A test CA and a certificate it signed for "localhost" only, made once for all the tests.
struct TestPki {
  bool made = false;
  std::string ca_pem;
  std::filesystem::path cert;
  std::filesystem::path key;
};

const TestPki& test_pki() {
  static const korvel::testing::TempFolder folder;
  static const TestPki pki = [] {
    TestPki out;
    const std::string dir = folder.path().string();
    const std::string command =
        "(cd '" + dir +
        "' && printf '[req]\\ndistinguished_name=dn\\nx509_extensions=ca\\nprompt=no\\n"
        "[dn]\\nCN=Korvel Test CA\\n[ca]\\nbasicConstraints=critical,CA:TRUE\\n"
        "keyUsage=critical,keyCertSign\\n' > ca.cnf"
        " && printf '[req]\\ndistinguished_name=dn\\nprompt=no\\n[dn]\\nCN=localhost\\n' "
        "> server.cnf"
        " && printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > server.ext"
        " && openssl req -x509 -config ca.cnf -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
        " -nodes -days 2 -keyout ca.key -out ca.pem"
        " && openssl req -new -config server.cnf -newkey ec"
        " -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile server.ext -out server.pem) 2>/dev/null";
    out.made = std::system(command.c_str()) == 0;
    out.ca_pem = korvel::testing::read_file(folder / "ca.pem");
    out.cert = folder / "server.pem";
    out.key = folder / "server.key";
    return out;
  }();
  return pki;
}

// Beast's blocking reads and writes over an OpenSSL session.
struct SslChannel {
  SSL* ssl;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
    for (const asio::mutable_buffer buffer : beast::buffers_range_ref(buffers)) {
      if (buffer.size() == 0) continue;
      const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
      error = n > 0 ? boost::system::error_code() : asio::error::eof;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    error = {};
    return 0;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& error) {
    for (const asio::const_buffer buffer : beast::buffers_range_ref(buffers)) {
      if (buffer.size() == 0) continue;
      const int n = SSL_write(ssl, buffer.data(), static_cast<int>(buffer.size()));
      error = n > 0 ? boost::system::error_code() : asio::error::broken_pipe;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    error = {};
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code error;
    const std::size_t n = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code error;
    const std::size_t n = write_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return n;
  }
};

// A loopback TLS server, a thread per connection, over OpenSSL itself so that it can send a
// close_notify without waiting for the client's. It keeps every connection open whatever its
// answer says, so only the client decides whether a connection carries a second request.
//   /ok          200 "ok"
//   /close       200 "ok" with "Connection: close"
//   /big         a body of 4 MiB
//   /idle        200 "ok", then the connection ends once end_idle() says how
class TlsScriptedServer {
 public:
  // Applied to the next request to arrive, on whichever connection.
  enum class Fault {
    none,
    // Reads the request, then sends a close_notify and ends the connection.
    close_notify_after_reading,
    // Reads the request, then ends the connection without a close_notify.
    end_after_reading,
    // Resets the connection with the request unread.
    reset_unread,
  };

  // How a connection ends: with a close_notify, with no word, or with a reset.
  enum class End { close_notify, bare, reset };

  struct Counters {
    int accepted = 0;
    int handshakes = 0;
    int reads = 0;
    int closed = 0;
    // The server name each handshake was asked for; "" for none.
    std::vector<std::string> names;
  };

  TlsScriptedServer() : acceptor_(io_) {
    // OpenSSL writes to the socket itself here, without MSG_NOSIGNAL: a write of the rest of an
    // answer the client has already left must fail, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    const auto& pki = test_pki();
    context_ = SSL_CTX_new(TLS_server_method());
    if (!pki.made || !context_ ||
        SSL_CTX_use_certificate_chain_file(context_, pki.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, pki.key.c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    boost::system::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return;
    listening = true;
    port = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_loop(); });
  }

  ~TlsScriptedServer() {
    if (listening) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& connection : connections_)
          if (connection->open) ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
      }
      tcp::socket waker(io_);
      boost::system::error_code ignored;
      waker.connect(acceptor_.local_endpoint(), ignored);
      accepting_.join();
      for (auto& thread : serving_)
        thread.join();
    }
    SSL_CTX_free(context_);
  }

  std::string url(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port) + path;
  }

  void fault_next(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
  }

  // Ends the /idle connections, which have answered and wait for this.
  void end_idle(End end) {
    {
      std::lock_guard lock(mutex_);
      idle_end_ = end;
    }
    changed_.notify_all();
  }

  Counters counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
  }

  // Waits up to a few seconds for the counters to satisfy `condition`.
  bool wait_until(const std::function<bool(const Counters&)>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return condition(counters_); });
  }

  bool listening = false;
  std::uint16_t port = 0;

 private:
  struct Connection {
    explicit Connection(tcp::socket socket) : socket(std::move(socket)) {}
    tcp::socket socket;
    bool open = true;
  };

  template <class Change>
  void count(Change change) {
    {
      std::lock_guard lock(mutex_);
      change(counters_);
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
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, connection.socket.native_handle());
    End end = End::bare;
    if (SSL_accept(ssl) == 1) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      count([&](Counters& c) {
        ++c.handshakes;
        c.names.emplace_back(name ? name : "");
      });
      end = serve_requests(connection, ssl);
    }
    {
      std::lock_guard lock(mutex_);
      boost::system::error_code ignored;
      if (end == End::close_notify) SSL_shutdown(ssl);
      if (end == End::reset)
        connection.socket.set_option(asio::socket_base::linger(true, 0), ignored);
      connection.socket.close(ignored);
      connection.open = false;
    }
    SSL_free(ssl);
    count([](Counters& c) { ++c.closed; });
  }

  End serve_requests(Connection& connection, SSL* ssl) {
    SslChannel channel{ssl};
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code error;
      if (buffer.size() == 0 && SSL_pending(ssl) == 0) {
        // Waits for the next request without taking it from the socket.
        char byte;
        connection.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
        if (error) return End::bare;
      }
      Fault fault;
      {
        std::lock_guard lock(mutex_);
        fault = std::exchange(fault_, Fault::none);
      }
      if (fault == Fault::reset_unread) return End::reset;
      beast_http::request<beast_http::string_body> request;
      beast_http::read(channel, buffer, request, error);
      if (error) return End::bare;
      count([](Counters& c) { ++c.reads; });
      if (fault == Fault::close_notify_after_reading) return End::close_notify;
      if (fault == Fault::end_after_reading) return End::bare;

      const std::string target(request.target());
      beast_http::response<beast_http::string_body> response(status::ok, 11);
      response.body() = target == "/big" ? std::string(4 << 20, 'b') : "ok";
      if (target == "/close") response.set(beast_http::field::connection, "close");
      response.prepare_payload();
      beast_http::write(channel, response, error);
      if (error) return End::bare;
      if (target == "/idle") {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || idle_end_; });
        return idle_end_.value_or(End::bare);
      }
    }
  }

  SSL_CTX* context_ = nullptr;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Counters counters_;
  Fault fault_ = Fault::none;
  std::optional<End> idle_end_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> serving_;
};

using Fault = TlsScriptedServer::Fault;
using Counters = TlsScriptedServer::Counters;
using End = TlsScriptedServer::End;

std::shared_ptr<http::Client> trusting_client(ClientOptions options = {}) {
  options.extra_ca_pem = test_pki().ca_pem;
  return make_client(std::move(options));
}

ClientRequest reusing(ClientRequest request) {
  request.reuse_connection = true;
  return with_timeout(std::move(request), 10s);
}

std::string body_or_code(const Result<ClientResponse>& response) {
  return response ? response->body : response.error().code;
}

// Each send runs on a context of its own, so a kept session also moves between contexts.
TEST(HttpClientTlsReuseTest, SequentialRequestsShareOneConnectionWhenBothSidesAllowIt) {
  struct Case {
    std::string name;
    verb method;
    std::string path;
    bool reuse;
    int connections;
  };
  constexpr int kRequests = 5;
  const std::vector<Case> cases = {
      {"asked for", verb::get, "/ok", true, 1},
      {"with a request body", verb::post, "/ok", true, 1},
      {"not asked for", verb::get, "/ok", false, kRequests},
      {"answer says close", verb::get, "/close", true, kRequests},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsScriptedServer server;
    ASSERT_TRUE(server.listening);
    const auto client = trusting_client();
    for (int i = 0; i < kRequests; ++i) {
      auto body = c.method == verb::post ? std::optional<std::string>("{}") : std::nullopt;
      auto request = with_timeout(make_request(server.url(c.path), c.method, body), 10s);
      request.reuse_connection = c.reuse;
      EXPECT_EQ(body_or_code(send(*client, std::move(request))), "ok");
    }
    const Counters seen = server.counters();
    EXPECT_EQ(seen.reads, kRequests);
    EXPECT_EQ(seen.accepted, c.connections);
    EXPECT_EQ(seen.handshakes, c.connections);
    EXPECT_EQ(seen.names, std::vector<std::string>(c.connections, "localhost"));
  }
}

// The certificate names "localhost" only: a request to the same server by its address must
// shake hands itself, and fail the host-name check, rather than ride the kept session.
TEST(HttpClientTlsReuseTest, AConnectionIsKeptForItsSchemeHostNameAndPortOnly) {
  TlsScriptedServer first;
  TlsScriptedServer second;
  ASSERT_TRUE(first.listening && second.listening);
  const auto client = trusting_client();

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(body_or_code(send(*client, reusing(make_request(first.url("/ok"))))), "ok");
    EXPECT_EQ(body_or_code(send(*client, reusing(make_request(second.url("/ok"))))), "ok");
  }
  EXPECT_EQ(first.counters().accepted, 1);
  EXPECT_EQ(second.counters().accepted, 1);

  EXPECT_EQ(body_or_code(send(*client, reusing(make_request(first.url("/ok", "127.0.0.1"))))),
            "TLS_FAILED");
  EXPECT_EQ(first.counters().accepted, 2);
  EXPECT_EQ(first.counters().handshakes, 1);

  // Plain HTTP to the same host and port goes over a connection of its own, and fails.
  const std::string plain = "http://localhost:" + std::to_string(first.port) + "/ok";
  EXPECT_FALSE(send(*client, reusing(make_request(plain))).has_value());
  EXPECT_EQ(first.counters().accepted, 3);

  // The kept session is still there for its own name.
  EXPECT_EQ(body_or_code(send(*client, reusing(make_request(first.url("/ok"))))), "ok");
  EXPECT_EQ(first.counters().accepted, 3);
  EXPECT_EQ(first.counters().reads, 3);
}

// The server ended the kept connection while it was idle: the check before reuse drops it,
// so a POST goes over a new connection without any resend.
TEST(HttpClientTlsReuseTest, AConnectionEndedWhileIdleIsDropped) {
  for (const End end : {End::close_notify, End::reset}) {
    for (const verb method : {verb::get, verb::post}) {
      SCOPED_TRACE((end == End::reset ? "reset then " : "close_notify then ") +
                   std::string(beast_http::to_string(method)));
      TlsScriptedServer server;
      ASSERT_TRUE(server.listening);
      const auto client = trusting_client();
      EXPECT_EQ(body_or_code(send(*client, reusing(make_request(server.url("/idle"))))), "ok");
      server.end_idle(end);
      ASSERT_TRUE(server.wait_until([](const Counters& seen) { return seen.closed == 1; }));
      EXPECT_EQ(body_or_code(send(*client, reusing(make_request(server.url("/ok"), method, "{}")))),
                "ok");
      EXPECT_EQ(server.counters().accepted, 2);
      EXPECT_EQ(server.counters().reads, 2);
    }
  }
}

// The server ends the kept connection as the request arrives. It goes once more over a new
// connection only when the server cannot have taken it: a reset with the request unread, or
// a method that may be applied twice.
TEST(HttpClientTlsReuseTest, ResendsOnlyWhatTheServerCannotHaveTaken) {
  struct Case {
    std::string name;
    verb method;
    Fault fault;
    std::string outcome;  // the body, or the error code
    int connections;
    int reads;
  };
  const std::vector<Case> cases = {
      {"close_notify after reading a GET", verb::get, Fault::close_notify_after_reading, "ok", 2,
       3},
      {"close_notify after reading a POST", verb::post, Fault::close_notify_after_reading,
       "CONNECTION_FAILED", 1, 2},
      {"bare end after reading a GET", verb::get, Fault::end_after_reading, "ok", 2, 3},
      {"bare end after reading a POST", verb::post, Fault::end_after_reading, "CONNECTION_FAILED",
       1, 2},
      {"reset with a GET unread", verb::get, Fault::reset_unread, "ok", 2, 2},
      {"reset with a POST unread", verb::post, Fault::reset_unread, "ok", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsScriptedServer server;
    ASSERT_TRUE(server.listening);
    const auto client = trusting_client();
    EXPECT_EQ(body_or_code(send(*client, reusing(make_request(server.url("/ok"))))), "ok");
    server.fault_next(c.fault);
    auto body = c.method == verb::post ? std::optional<std::string>("{}") : std::nullopt;
    EXPECT_EQ(body_or_code(send(*client, reusing(make_request(server.url("/ok"), c.method, body)))),
              c.outcome);
    EXPECT_EQ(server.counters().accepted, c.connections);
    EXPECT_EQ(server.counters().reads, c.reads);
  }
}

TEST(HttpClientTlsReuseTest, AnAnswerLeftBeforeItsEndClosesItsConnection) {
  auto read_one_piece = [](std::shared_ptr<http::Client> client,
                           std::string target) -> asio::awaitable<std::string> {
    auto stream = co_await client->stream(reusing(make_request(target)));
    if (!stream) co_return stream.error().code;
    auto piece = co_await stream->next();
    co_return piece ? std::string("piece") : piece.error().code;
  };
  auto over_limit = [](std::shared_ptr<http::Client> client,
                       std::string target) -> asio::awaitable<std::string> {
    auto request = reusing(make_request(target));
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
    TlsScriptedServer server;
    ASSERT_TRUE(server.listening);
    const auto client = trusting_client();
    EXPECT_EQ(run_client(c.abandon(client, server.url("/big"))), c.outcome);
    // The server's write of the rest fails on the connection the client closed.
    EXPECT_TRUE(server.wait_until([](const Counters& seen) { return seen.closed == 1; }));
    EXPECT_EQ(body_or_code(send(*client, reusing(make_request(server.url("/ok"))))), "ok");
    EXPECT_EQ(server.counters().accepted, 2);
  }
}

TEST(HttpClientTlsReuseTest, KeptConnectionsEndAtTheIdleLimitAndWithTheClient) {
  TlsScriptedServer server;
  ASSERT_TRUE(server.listening);
  ClientOptions options;
  // Whatever time passes between two requests is too long.
  options.idle_limit = std::chrono::steady_clock::duration::zero();
  auto expiring = trusting_client(options);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(body_or_code(send(*expiring, reusing(make_request(server.url("/ok"))))), "ok");
  EXPECT_EQ(server.counters().accepted, 2);
  // The expired one was closed when the second request looked into the pool.
  EXPECT_TRUE(server.wait_until([](const Counters& seen) { return seen.closed == 1; }));

  expiring.reset();
  EXPECT_TRUE(server.wait_until([](const Counters& seen) { return seen.closed == 2; }));
}

}  // namespace
}  // namespace korvel::base::http
