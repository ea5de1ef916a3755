#include "korvel/base/http/client.hpp"
#include "korvel/base/http/client_certificates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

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

using namespace client_testing;

// A one-certificate TLS server on loopback answering every request with "secure"; the
// certificate names `name`.
class TlsServer {
 public:
  explicit TlsServer(const korvel::testing::TempFolder& folder,
                     const std::string& name = "localhost")
      : tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    const auto key = folder / "key.pem";
    cert_path = folder / "cert.pem";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=" +
        name + " -addext subjectAltName=DNS:" + name + " -keyout '" + key.string() + "' -out '" +
        cert_path.string() + "' 2>/dev/null";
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

// The built-in trust never reads the system's store: a certificate that SSL_CERT_FILE names
// is trusted by a client of the system store and refused by one of the built-in roots, which
// still takes an extra authority of its caller.
TEST(HttpClientTlsTest, BuiltInTrustIgnoresTheSystemStore) {
  korvel::testing::TempFolder folder;
  TlsServer server(folder);
  ASSERT_TRUE(server.made);
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("SSL_CERT_FILE", server.cert_path.c_str(), 1);
  const auto system_store = make_client();
  ClientOptions built_in_options;
  built_in_options.trust = ClientTrust::built_in;
  const auto built_in = make_client(built_in_options);
  built_in_options.extra_ca_pem = korvel::testing::read_file(server.cert_path);
  const auto built_in_and_extra = make_client(built_in_options);
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  const std::string url = "https://localhost:" + std::to_string(server.port) + "/";
  EXPECT_TRUE(send(*system_store, with_timeout(make_request(url), 10s)).has_value());
  const auto refused = send(*built_in, with_timeout(make_request(url), 10s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (Error{"TLS_FAILED", 0}));
  const auto extra = send(*built_in_and_extra, with_timeout(make_request(url), 10s));
  ASSERT_TRUE(extra.has_value()) << extra.error().code;
  EXPECT_EQ(extra->body, "secure");
}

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

// A request with a connect address reaches a server under a name that resolves nowhere, with
// the certificate checked for that name and no proxy in the way.
TEST(HttpClientTlsTest, ConnectAddressKeepsTheNameForTheCertificate) {
  korvel::testing::TempFolder folder;
  TlsServer server(folder, "updates.korvel.invalid");
  ASSERT_TRUE(server.made);
  ClientOptions options = trusting(korvel::testing::read_file(server.cert_path));
  // A proxy that is not there: a request that goes its way cannot connect.
  options.proxies.all_proxy = "http://127.0.0.1:1";
  const auto client = make_client(options);
  const std::string port = std::to_string(server.port);
  const auto loopback = asio::ip::make_address("127.0.0.1");

  struct Case {
    std::string url;
    std::optional<asio::ip::address> address;
    std::optional<std::string> error;  // none: "secure" comes back
  };
  const std::vector<Case> cases = {
      {"https://updates.korvel.invalid:" + port + "/health", loopback, std::nullopt},
      {"https://UPDATES.korvel.invalid:" + port + "/health", loopback, std::nullopt},
      // The certificate is checked for the URL's name, not for the address.
      {"https://other.korvel.invalid:" + port + "/health", loopback, "TLS_FAILED"},
      {"https://127.0.0.1:" + port + "/health", loopback, "TLS_FAILED"},
      // Without the address the request goes the proxy's way.
      {"https://updates.korvel.invalid:" + port + "/health", std::nullopt, "CONNECT_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.address ? " at the address" : ""));
    ClientRequest request = with_timeout(make_request(c.url), 10s);
    request.connect_address = c.address;
    const auto answer = send(*client, std::move(request));
    if (!c.error) {
      ASSERT_TRUE(answer.has_value()) << answer.error().code;
      EXPECT_EQ(answer->body, "secure");
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code, *c.error);
    }
  }
}

// A client that asks for it tells a refused certificate (an unknown issuer, a name that
// does not match) from a handshake that fails for another reason (no TLS on the other end).
TEST(HttpClientTlsTest, CertificateRefusalsToldApartWhenAsked) {
  korvel::testing::TempFolder folder;
  TlsServer server(folder);
  const std::string port = std::to_string(server.port);
  auto untrusting = create_client_telling_certificate_refusals();
  auto trusting_names = create_client_telling_certificate_refusals(
      trusting(korvel::testing::read_file(server.cert_path)));
  ASSERT_TRUE(untrusting && trusting_names);

  const auto code_of = [](const Result<ClientResponse>& response) {
    return response ? std::string("ok") : response.error().code;
  };
  EXPECT_EQ(code_of(send(**untrusting,
                         with_timeout(make_request("https://localhost:" + port + "/"), 10s))),
            "TLS_CERTIFICATE_REFUSED");
  EXPECT_EQ(code_of(send(**trusting_names,
                         with_timeout(make_request("https://127.0.0.1:" + port + "/"), 10s))),
            "TLS_CERTIFICATE_REFUSED");
  EXPECT_EQ(code_of(send(**trusting_names,
                         with_timeout(make_request("https://localhost:" + port + "/"), 10s))),
            "ok");

  // A plain HTTP server where TLS was expected: a handshake failure, not a refusal.
  testing::TestServer plain{
      [](Request&) -> asio::awaitable<Response> { co_return Response(status::ok, "plain"); }};
  EXPECT_EQ(code_of(send(**untrusting, with_timeout(make_request("https://127.0.0.1:" +
                                                                 std::to_string(plain.port) + "/"),
                                                    10s))),
            "TLS_FAILED");
}

}  // namespace
}  // namespace korvel::base::http
