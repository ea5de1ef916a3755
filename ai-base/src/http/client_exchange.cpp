#include "client_exchange.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace korvel::base::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Answer heads larger than this are refused as malformed.
constexpr std::uint32_t kHeaderLimit = 65536;
// The most bytes one call of next() hands out.
constexpr std::size_t kPieceSize = 65536;

// The host as the resolver and the certificate check want it: IPv6 without brackets.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

bool is_parse_error(const boost::system::error_code& error) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_version).category();
  return error.category() == category && error != bhttp::error::end_of_stream &&
         error != bhttp::error::partial_message;
}

}  // namespace

ClientExchange::ClientExchange(const asio::any_io_executor& executor,
                               std::shared_ptr<ClientContext> context, Url url, Message message,
                               std::optional<Clock::time_point> deadline,
                               std::optional<std::uint64_t> body_limit)
    : strand(asio::make_strand(executor)),
      context_(std::move(context)),
      url_(std::move(url)),
      message_(std::move(message)),
      deadline_(deadline),
      body_limit_(body_limit) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  if (message_.method() == bhttp::verb::head) parser.skip(true);
}

beast::tcp_stream& ClientExchange::lowest() {
  return tls_ ? beast::get_lowest_layer(*tls_) : *plain_;
}

bool ClientExchange::deadline_passed() const {
  return deadline_ && Clock::now() >= *deadline_;
}

Error ClientExchange::failure(std::string code) const {
  if (deadline_passed()) return Error{"REQUEST_TIMEOUT", 0};
  return Error{std::move(code), 0};
}

asio::awaitable<Result<void>> ClientExchange::connect() {
  const std::string host = bare_host(*url_.host);
  const std::uint16_t port = *url_.port_or_default();
  boost::system::error_code address_error;
  const asio::ip::address address = asio::ip::make_address(host, address_error);
  const bool literal = !address_error;

  // An address needs no look-up: the resolver would still hop to its own thread for it.
  tcp::resolver::results_type endpoints;
  if (!literal) {
    resolver_.emplace(strand);
    if (deadline_) {
      resolve_timer_.emplace(strand, *deadline_);
      resolve_timer_->async_wait([weak = weak_from_this()](boost::system::error_code error) {
        if (error) return;
        if (auto self = weak.lock()) self->resolver_->cancel();
      });
    }
    auto [resolve_error, resolved] =
        co_await resolver_->async_resolve(host, std::to_string(port), tuple_awaitable);
    if (resolve_timer_) resolve_timer_->cancel();
    if (resolve_error || resolved.empty()) co_return std::unexpected(failure("RESOLVE_FAILED"));
    endpoints = std::move(resolved);
  }

  if (url_.scheme == "https") {
    tls_.emplace(strand, context_->tls);
    SSL* ssl = tls_->native_handle();
    // Server names are for domains only; an address is checked against the IP entries.
    const bool named = literal
                           ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                           : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                 SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named) co_return std::unexpected(failure("TLS_FAILED"));
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  } else {
    plain_.emplace(strand);
  }

  auto connect_deadline = Clock::now() + context_->options.connect_timeout;
  if (deadline_) connect_deadline = std::min(connect_deadline, *deadline_);
  lowest().expires_at(connect_deadline);
  boost::system::error_code connect_error;
  if (literal) {
    // Named: GCC 12 destroys temporaries inside a co_await operand twice.
    const tcp::endpoint endpoint(address, port);
    auto [error] = co_await lowest().async_connect(endpoint, tuple_awaitable);
    connect_error = error;
  } else {
    auto [error, endpoint] = co_await lowest().async_connect(endpoints, tuple_awaitable);
    connect_error = error;
  }
  if (connect_error) {
    if (deadline_passed()) co_return fail("REQUEST_TIMEOUT");
    if (connect_error == beast::error::timeout) co_return fail("CONNECT_TIMEOUT");
    co_return fail("CONNECT_FAILED");
  }
  // The request goes out in pieces (header, body): none waits for the peer's ACK of another.
  boost::system::error_code ignored;
  lowest().socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  if (deadline_)
    lowest().expires_at(*deadline_);
  else
    lowest().expires_never();

  if (tls_) {
    auto [handshake_error] =
        co_await tls_->async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (handshake_error) co_return std::unexpected(failure("TLS_FAILED"));
  }
  co_return Result<void>{};
}

template <class Stream>
asio::awaitable<Result<void>> ClientExchange::exchange_head(Stream& stream) {
  auto [write_error, written] = co_await bhttp::async_write(stream, message_, tuple_awaitable);
  if (write_error) co_return std::unexpected(failure("CONNECTION_FAILED"));
  auto [read_error, read] =
      co_await bhttp::async_read_header(stream, buffer_, parser, tuple_awaitable);
  if (read_error)
    co_return std::unexpected(
        failure(is_parse_error(read_error) ? "INVALID_RESPONSE" : "CONNECTION_FAILED"));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ClientExchange::open() {
  try {
    auto self = shared_from_this();
    KORVEL_CO_CHECK(co_await connect());
    if (tls_) co_return co_await exchange_head(*tls_);
    co_return co_await exchange_head(*plain_);
  } catch (const std::exception&) {
    co_return std::unexpected(failure("CONNECTION_FAILED"));
  }
}

template <class Stream>
asio::awaitable<Result<std::optional<std::string>>> ClientExchange::read_piece(Stream& stream) {
  // One buffer for the whole exchange; each piece is copied out at its own size.
  if (scratch_.empty()) scratch_.resize(kPieceSize);
  for (;;) {
    if (parser.is_done()) co_return std::optional<std::string>();
    auto& body = parser.get().body();
    body.data = scratch_.data();
    body.size = scratch_.size();
    auto [error, n] = co_await bhttp::async_read_some(stream, buffer_, parser, tuple_awaitable);
    if (error == bhttp::error::need_buffer) error = {};
    if (error) {
      const bool truncated = error == asio::ssl::error::stream_truncated;
      co_return std::unexpected(
          failure(is_parse_error(error) && !truncated ? "INVALID_RESPONSE" : "CONNECTION_FAILED"));
    }
    const std::size_t got = scratch_.size() - parser.get().body().size;
    if (got == 0) continue;
    // Counted before the bytes are kept, on what arrived rather than on a declared length.
    if (body_limit_ && (got > *body_limit_ || received_ > *body_limit_ - got))
      co_return fail("RESPONSE_TOO_LARGE");
    received_ += got;
    co_return std::optional<std::string>(std::in_place, scratch_.data(), got);
  }
}

asio::awaitable<Result<std::optional<std::string>>> ClientExchange::next() {
  if (failed_) co_return std::unexpected(*failed_);
  auto self = shared_from_this();
  Result<std::optional<std::string>> result;
  try {
    if (tls_)
      result = co_await read_piece(*tls_);
    else
      result = co_await read_piece(*plain_);
  } catch (const std::exception&) {
    result = std::unexpected(failure("CONNECTION_FAILED"));
  }
  if (!result) {
    failed_ = result.error();
    // Nothing more is read from a connection that failed.
    boost::system::error_code ignored;
    lowest().socket().close(ignored);
  }
  co_return result;
}

}  // namespace korvel::base::http::detail
