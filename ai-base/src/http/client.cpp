/*
 * Turns a caller's request into a checked HTTP/1.1 message and runs it through a ClientExchange.
 * make_client builds the TLS settings, which the client's exchanges share through one
 * ClientContext together with the pool of idle connections. Client::stream prepares the message,
 * opens the exchange up to the answer's head and hands back a ClientStream for the body;
 * Client::request reads that stream to its end. Exchange steps go through on_exchange so that they
 * run on the exchange's own executor.
 */
#include "korvel/base/http/client.hpp"
#include "korvel/base/http/client_certificates.hpp"

#include <exception>
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "client_exchange.hpp"
#include "korvel/base/async/run_on.hpp"
#include "korvel/base/crypto/trust_anchors.hpp"

namespace korvel::base::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// Line breaks and NUL would let a value start a header or a message of its own.
bool valid_value(std::string_view value) {
  // The explicit length keeps the NUL in the set; a view made from the bare literal would end
  // before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Prepared {
  Url url;
  detail::ClientExchange::Message message;
  std::optional<Proxy> proxy;
};

// Moves the body out of `request`, so a request can be prepared only once. A URL that carries
// credentials is refused.
Result<Prepared> prepare(ClientRequest& request, const ProxySettings& proxies) {
  auto url = parse_url(request.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host ||
      url->host->empty() || !url->username.empty() || !url->password.empty())
    return fail("INVALID_URL");

  // A request with an address of its own goes there directly.
  std::optional<Proxy> proxy;
  if (!request.connect_address) proxy = KORVEL_TRY(choose_proxy(proxies, *url));
  std::string host = *url->host;
  if (url->port) host += ":" + std::to_string(*url->port);
  // An http proxy is asked for an http URL in absolute form, with its own credentials.
  const bool absolute = proxy && proxy->kind == Proxy::Kind::http && url->scheme == "http";
  std::string target = absolute ? "http://" + host : std::string();
  target += url->path.empty() ? "/" : url->path;
  if (url->query) target += "?" + *url->query;
  detail::ClientExchange::Message message(request.method, target, 11);
  for (const auto& field : request.headers) {
    if (!valid_name(field.name_string()) || !valid_value(field.value()))
      return fail("INVALID_REQUEST");
    message.insert(field.name_string(), field.value());
  }
  // Set after the caller's fields, so it replaces any Host among them; the insert above keeps
  // repeated fields side by side.
  message.set(bhttp::field::host, host);
  if (absolute && proxy->has_credentials)
    message.set(bhttp::field::proxy_authorization, proxy_authorization(*proxy));
  if (request.body) {
    message.body() = std::move(*request.body);
    message.prepare_payload();
  } else if (request.method == bhttp::verb::post || request.method == bhttp::verb::put ||
             request.method == bhttp::verb::patch) {
    // A POST or PUT without a body still has to declare a length of zero, or a server may wait for
    // one or refuse it.
    message.prepare_payload();
  }
  return Prepared{std::move(*url), std::move(message), std::move(proxy)};
}

}  // namespace

ClientStream::ClientStream(std::shared_ptr<detail::ClientExchange> exchange)
    : exchange_(std::move(exchange)) {}
ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&&) noexcept = default;
ClientStream::~ClientStream() = default;

// The head is already parsed here: Client::stream makes a ClientStream only after open has
// succeeded.
unsigned ClientStream::status() const {
  return exchange_->parser.get().result_int();
}

const bhttp::fields& ClientStream::headers() const {
  return exchange_->parser.get().base();
}

namespace {

// A step of `exchange` on the exchange's executor: in place when the caller already runs there
// alone, as an engine's stream is read, else as a task of its own there. A task per read of a
// streamed answer would cost more than the read.
template <class T>
asio::awaitable<T> on_exchange(const detail::ClientExchange& exchange, asio::awaitable<T> step) {
  if (exchange.alone) {
    // `alone` describes the executor the exchange was made on; the caller may be reading from
    // another one by now, so both are compared.
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    if (here == exchange.strand) co_return co_await std::move(step);
  }
  co_return co_await run_on(exchange.strand, std::move(step));
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> ClientStream::next() {
  // This copy keeps the exchange alive while the read is suspended, even if the stream is moved
  // from or destroyed meanwhile.
  auto exchange = exchange_;
  auto step = exchange->next();
  co_return co_await on_exchange(*exchange, std::move(step));
}

// The hold lasts until the following next(), which lifts it before reading.
void ClientStream::hold_wakeups() {
  exchange_->hold_wakeups();
}

namespace {

Result<std::shared_ptr<Client>> make_client(ClientOptions options, bool tell_certificate_refusals) {
  // Setting up the TLS context can throw; callers get the same error code for that as for the
  // failures checked below.
  try {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    boost::system::error_code error;
    if (options.trust == ClientTrust::built_in) {
      auto store = crypto::make_verifier_store(crypto::built_in_trust_anchors());
      if (!store) return fail("CLIENT_UNAVAILABLE");
      SSL_CTX_set_cert_store(tls.native_handle(), store->release());  // the context owns it
    } else {
      tls.set_default_verify_paths(error);
      if (error) return fail("CLIENT_UNAVAILABLE");
    }
    // These certificates join the store chosen above, so this must come after set_cert_store,
    // which would replace the store and lose them.
    if (options.extra_ca_pem) {
      tls.add_certificate_authority(asio::buffer(*options.extra_ca_pem), error);
      if (error) return fail("CLIENT_UNAVAILABLE");
    }
    // This checks the certificate chain; the host name or address is tied to each connection in
    // ClientExchange::connect.
    tls.set_verify_mode(asio::ssl::verify_peer);
    if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1)
      return fail("CLIENT_UNAVAILABLE");
    auto context = std::make_shared<detail::ClientContext>(std::move(tls), std::move(options));
    context->tell_certificate_refusals = tell_certificate_refusals;
    return std::make_shared<Client>(std::move(context));
  } catch (const std::exception&) {
    return fail("CLIENT_UNAVAILABLE");
  }
}

}  // namespace

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  return make_client(std::move(options), false);
}

// Verification is the same as with Client::create. Only the error differs: a refused certificate
// is reported as TLS_CERTIFICATE_REFUSED instead of TLS_FAILED.
Result<std::shared_ptr<Client>> create_client_telling_certificate_refusals(ClientOptions options) {
  return make_client(std::move(options), true);
}

Client::Client(std::shared_ptr<detail::ClientContext> context) : context_(std::move(context)) {}
// Kept connections are closed now, not when the last stream of this client ends.
Client::~Client() {
  // This also marks the pool closed, so a stream that finishes later has its connection closed
  // rather than kept.
  if (context_) context_->pool.close_all();
}

asio::awaitable<Result<ClientStream>> Client::stream(ClientRequest request) const {
  std::optional<detail::ClientExchange::Clock::time_point> deadline;
  // Fixed once at the start, so the timeout covers connecting, the head and the whole body
  // together, not each step anew.
  if (request.timeout) deadline = detail::ClientExchange::Clock::now() + *request.timeout;
  auto prepared = KORVEL_CO_TRY(prepare(request, context_->options.proxies));
  auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<detail::ClientExchange>(
      executor, context_, std::move(prepared.url), std::move(prepared.message), deadline,
      request.body_limit, request.reuse_connection, std::move(request.droppable_fields),
      std::move(prepared.proxy), request.connect_address);
  auto step = exchange->open();
  // Connects or takes a kept connection, sends the request and reads the head; the body is left
  // for next().
  KORVEL_CO_CHECK(co_await on_exchange(*exchange, std::move(step)));
  co_return ClientStream(std::move(exchange));
}

asio::awaitable<Result<ClientResponse>> Client::request(ClientRequest request) const {
  KORVEL_CO_TRY_AWAIT(auto answer, co_await stream(std::move(request)));
  ClientResponse response;
  response.status = answer.status();
  response.headers = answer.headers();
  for (;;) {
    // A failure midway discards the part of the body already collected. The size is bounded only
    // by the request's body_limit, when it has one.
    KORVEL_CO_TRY_AWAIT(auto piece, co_await answer.next());
    if (!piece) break;
    response.body += *piece;
  }
  co_return response;
}

}  // namespace korvel::base::http
