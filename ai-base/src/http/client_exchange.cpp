#include "client_exchange.hpp"

#include "answer_head.hpp"
#include "korvel/base/async/context_pool.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <iterator>
#include <type_traits>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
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

// The most idle connections kept per scheme, host and port.
constexpr std::size_t kKeptPerHost = 2;

// Nothing may arrive on an idle HTTP/1.1 connection: a byte, its end or an error all mean
// that it cannot carry another request.
bool still_sound(int fd) {
  char byte;
  for (;;) {
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// The methods RFC 9110 calls idempotent: sending one twice does what sending it once does.
bool idempotent(bhttp::verb method) {
  switch (method) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::put:
    case bhttp::verb::delete_:
    case bhttp::verb::options:
    case bhttp::verb::trace:
      return true;
    default:
      return false;
  }
}

// Parses what was already read into the body buffer, element after element: the read parses
// one chunk per call, so chunks that arrived together would each cost a round. Stops short of
// a partial element (left in `buffer` for the next read) and of a full body buffer.
template <class Parser>
boost::system::error_code parse_buffered(Parser& parser, beast::flat_buffer& buffer) {
  boost::system::error_code error;
  while (buffer.size() > 0 && !parser.is_done() && parser.get().body().size > 0) {
    const std::size_t used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (error == bhttp::error::need_more) return {};
    if (error || used == 0) break;
  }
  return error;
}

// Whether more of the answer can be read at once: over TLS, a record OpenSSL has begun to
// hand out or bytes the socket holds. A plain read already takes all the socket holds.
template <class Stream>
bool more_at_hand(Stream& stream) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    return false;
  } else {
    if (SSL_pending(stream.next_layer().native_handle()) > 0) return true;
    int queued = 0;
    return ::ioctl(beast::get_lowest_layer(stream).socket().native_handle(), FIONREAD, &queued) ==
               0 &&
           queued > 0;
  }
}

// A connection made to another address than the host's is kept apart from the host's own.
std::string pool_key(const Url& url, const std::optional<asio::ip::address>& connect_address) {
  std::string key = url.scheme + "://" + *url.host + ":" + std::to_string(*url.port_or_default());
  if (connect_address) key += "@" + connect_address->to_string();
  return key;
}

// A session may wait for the next request only when OpenSSL holds nothing of it unsent or
// unread and neither side has begun to close it. Bytes that asio read past the answer and has
// not yet handed to OpenSSL are out of sight here; they can only be what the server sent
// after the answer (its close_notify at most), and a request on such a session fails or goes
// again as on any connection the server closed.
bool tls_idle(SSL* ssl) {
  return SSL_get_shutdown(ssl) == 0 && SSL_has_pending(ssl) == 0 &&
         BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0 && BIO_ctrl_wpending(SSL_get_wbio(ssl)) == 0;
}

// Takes a reference of its own to the stream's session and cuts the session from the
// stream's buffers, which stay with the stream and go with it.
TlsSession detach_session(SSL* ssl) {
  if (SSL_up_ref(ssl) != 1) return nullptr;
  SSL_set_bio(ssl, nullptr, nullptr);
  return TlsSession(ssl);
}

}  // namespace

void TlsSessionFree::operator()(SSL* ssl) const {
  SSL_free(ssl);
}

void ConnectionPool::take_expired(Clock::time_point now, std::vector<Kept>& expired) {
  for (auto entry = kept_.begin(); entry != kept_.end();) {
    auto& list = entry->second;
    for (auto kept = list.begin(); kept != list.end();) {
      if (now - kept->since > idle_limit_) {
        expired.push_back(std::move(*kept));
        kept = list.erase(kept);
      } else {
        ++kept;
      }
    }
    entry = list.empty() ? kept_.erase(entry) : std::next(entry);
  }
}

std::optional<ConnectionPool::Kept> ConnectionPool::take(const std::string& key) {
  for (;;) {
    // Declared before the lock: what is dropped is closed after it is released.
    std::vector<Kept> expired;
    std::optional<Kept> candidate;
    {
      std::lock_guard lock(mutex_);
      take_expired(Clock::now(), expired);
      auto entry = kept_.find(key);
      if (entry == kept_.end()) return std::nullopt;
      // The youngest is the least likely to have been closed by the server meanwhile.
      candidate.emplace(std::move(entry->second.back()));
      entry->second.pop_back();
      if (entry->second.empty()) kept_.erase(entry);
    }
    if (still_sound(candidate->fd.get())) return candidate;
  }
}

void ConnectionPool::keep(const std::string& key, Kept connection) {
  std::vector<Kept> dropped;
  std::lock_guard lock(mutex_);
  if (closed_) {
    dropped.push_back(std::move(connection));
    return;
  }
  take_expired(Clock::now(), dropped);
  auto& list = kept_[key];
  list.push_back(std::move(connection));
  if (list.size() > kKeptPerHost) {
    dropped.push_back(std::move(list.front()));
    list.erase(list.begin());
  }
}

void ConnectionPool::close_all() {
  std::map<std::string, std::vector<Kept>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(kept_);
}

ClientExchange::ClientExchange(const asio::any_io_executor& executor,
                               std::shared_ptr<ClientContext> context, Url url, Message message,
                               std::optional<Clock::time_point> deadline,
                               std::optional<std::uint64_t> body_limit, bool reuse,
                               std::vector<std::string> droppable_fields,
                               std::optional<Proxy> proxy,
                               std::optional<asio::ip::address> connect_address)
    : alone(ContextPool::runs_alone(executor)),
      strand(alone ? executor : asio::any_io_executor(asio::make_strand(executor))),
      context_(std::move(context)),
      url_(std::move(url)),
      message_(std::move(message)),
      deadline_(deadline),
      body_limit_(body_limit),
      reuse_(reuse),
      pool_key_(reuse ? pool_key(url_, connect_address) : std::string()),
      droppable_fields_(std::move(droppable_fields)),
      proxy_(std::move(proxy)),
      connect_address_(connect_address) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  if (message_.method() == bhttp::verb::head) parser.skip(true);
}

beast::tcp_stream& ClientExchange::lowest() {
  return tls_ ? beast::get_lowest_layer(*tls_) : *plain_;
}

void ClientExchange::acknowledge_promptly() {
  if (!reuse_) return;
  // Sending our request puts Linux back into delayed ACKs (the ACK of the answer would wait
  // 40 ms to ride on our next data), so it is set after the request and after the head; and
  // Linux goes back to them on its own while a body arrives (the optimised program, reading
  // each piece as soon as it comes, meets that on about every other answer), so it is set
  // again before every read of the body. One system call per read.
  const int on = 1;
  ::setsockopt(lowest().socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

bool ClientExchange::deadline_passed() const {
  return deadline_ && Clock::now() >= *deadline_;
}

Error ClientExchange::failure(std::string code) const {
  if (deadline_passed()) return Error{"REQUEST_TIMEOUT", 0};
  return Error{std::move(code), 0};
}

asio::awaitable<Result<tcp::resolver::results_type>> ClientExchange::resolve(
    const std::string& host, std::uint16_t port) {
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
  co_return resolved;
}

Error ClientExchange::proxy_failure(const boost::system::error_code& error) const {
  return failure(error == beast::error::timeout ? "CONNECT_TIMEOUT" : "PROXY_FAILED");
}

asio::awaitable<Result<void>> ClientExchange::open_tunnel() {
  // Authority form; an IPv6 host keeps the brackets it is serialised with.
  const std::string authority = *url_.host + ":" + std::to_string(*url_.port_or_default());
  bhttp::request<bhttp::empty_body> request(bhttp::verb::connect, authority, 11);
  request.set(bhttp::field::host, authority);
  if (proxy_->has_credentials)
    request.set(bhttp::field::proxy_authorization, proxy_authorization(*proxy_));
  auto [write_error, written] = co_await bhttp::async_write(lowest(), request, tuple_awaitable);
  if (write_error) co_return std::unexpected(proxy_failure(write_error));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> reply;
  reply.header_limit(kHeaderLimit);
  // A success has no body: the tunnel begins right after the head.
  reply.skip(true);
  auto [read_error, read] =
      co_await bhttp::async_read_header(lowest(), buffer, reply, tuple_awaitable);
  if (read_error) co_return std::unexpected(proxy_failure(read_error));
  // Bytes past the head would be the server's before our TLS hello: nothing sound.
  if (reply.get().result_int() / 100 != 2 || buffer.size() != 0)
    co_return std::unexpected(failure("PROXY_FAILED"));
  co_return Result<void>{};
}

asio::awaitable<boost::system::error_code> ClientExchange::socks_send(const std::string& bytes) {
  auto [error, n] = co_await asio::async_write(lowest(), asio::buffer(bytes), tuple_awaitable);
  co_return error;
}

asio::awaitable<boost::system::error_code> ClientExchange::socks_receive(unsigned char* into,
                                                                         std::size_t count) {
  auto [error, n] = co_await asio::async_read(lowest(), asio::buffer(into, count), tuple_awaitable);
  co_return error;
}

asio::awaitable<Result<void>> ClientExchange::open_socks(const std::string& host,
                                                         std::optional<asio::ip::address> address,
                                                         std::uint16_t port) {
  std::array<unsigned char, 262> in{};
  boost::system::error_code error;

  // Greeting: no authentication, and user name and password when the URL has them.
  const bool credentials = proxy_->has_credentials;
  std::string out =
      credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if ((error = co_await socks_send(out))) co_return std::unexpected(proxy_failure(error));
  if ((error = co_await socks_receive(in.data(), 2)))
    co_return std::unexpected(proxy_failure(error));
  if (in[0] != 5) co_return std::unexpected(failure("PROXY_FAILED"));
  if (in[1] == 2 && credentials) {
    out = '\x01';
    out += static_cast<char>(proxy_->username.size());
    out += proxy_->username;
    out += static_cast<char>(proxy_->password.size());
    out += proxy_->password;
    if ((error = co_await socks_send(out))) co_return std::unexpected(proxy_failure(error));
    if ((error = co_await socks_receive(in.data(), 2)))
      co_return std::unexpected(proxy_failure(error));
    if (in[1] != 0) co_return std::unexpected(failure("PROXY_FAILED"));
  } else if (in[1] != 0) {
    co_return std::unexpected(failure("PROXY_FAILED"));
  }

  out.assign("\x05\x01\x00", 3);
  if (address && address->is_v4()) {
    out += '\x01';
    for (const auto byte : address->to_v4().to_bytes())
      out += static_cast<char>(byte);
  } else if (address) {
    out += '\x04';
    for (const auto byte : address->to_v6().to_bytes())
      out += static_cast<char>(byte);
  } else {
    if (host.size() > 255) co_return std::unexpected(failure("PROXY_FAILED"));
    out += '\x03';
    out += static_cast<char>(host.size());
    out += host;
  }
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
  if ((error = co_await socks_send(out))) co_return std::unexpected(proxy_failure(error));
  if ((error = co_await socks_receive(in.data(), 5)))
    co_return std::unexpected(proxy_failure(error));
  if (in[0] != 5 || in[1] != 0) co_return std::unexpected(failure("PROXY_FAILED"));
  // The bound address that follows is of no use here; its first byte is already read.
  std::size_t rest = 0;
  switch (in[3]) {
    case 1:
      rest = 4 - 1 + 2;
      break;
    case 4:
      rest = 16 - 1 + 2;
      break;
    case 3:
      rest = std::size_t{in[4]} + 2;
      break;
    default:
      co_return std::unexpected(failure("PROXY_FAILED"));
  }
  if ((error = co_await socks_receive(in.data(), rest)))
    co_return std::unexpected(proxy_failure(error));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ClientExchange::connect() {
  const std::string host = bare_host(*url_.host);
  const std::uint16_t port = *url_.port_or_default();
  boost::system::error_code address_error;
  const asio::ip::address address = asio::ip::make_address(host, address_error);
  const bool literal = !address_error;

  // The first hop: the proxy when there is one, else the server.
  const std::string& hop_host = proxy_ ? proxy_->host : host;
  const std::uint16_t hop_port = proxy_ ? proxy_->port : port;
  boost::system::error_code hop_error;
  const asio::ip::address hop_address = proxy_ ? asio::ip::make_address(hop_host, hop_error)
                                        : connect_address_ ? *connect_address_
                                                           : address;
  const bool hop_literal = proxy_ ? !hop_error : connect_address_ || literal;

  // An address needs no look-up: the resolver would still hop to its own thread for it.
  tcp::resolver::results_type endpoints;
  if (!hop_literal) {
    KORVEL_CO_TRY_AWAIT(endpoints, co_await resolve(hop_host, hop_port));
  }

  if (url_.scheme == "https") {
    tls_.emplace(strand, context_->tls);
    SSL* ssl = tls_->next_layer().native_handle();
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
  if (hop_literal) {
    // Named, not made in the co_await operand (korvel/base/error.hpp).
    const tcp::endpoint endpoint(hop_address, hop_port);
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

  // The way through the proxy counts as connecting.
  if (proxy_ && proxy_->kind == Proxy::Kind::http && tls_) {
    KORVEL_CO_CHECK(co_await open_tunnel());
  } else if (proxy_ && proxy_->kind != Proxy::Kind::http) {
    std::optional<asio::ip::address> target;
    if (literal) {
      target = address;
    } else if (proxy_->kind == Proxy::Kind::socks5) {
      KORVEL_CO_TRY_AWAIT(auto resolved, co_await resolve(host, port));
      target = resolved.begin()->endpoint().address();
    }
    KORVEL_CO_CHECK(co_await open_socks(host, target, port));
  }

  if (deadline_)
    lowest().expires_at(*deadline_);
  else
    lowest().expires_never();

  if (tls_) {
    auto [handshake_error] = co_await tls_->next_layer().async_handshake(
        asio::ssl::stream_base::client, tuple_awaitable);
    if (handshake_error) {
      // OpenSSL's verify result tells a refused certificate from other handshake failures.
      const bool refused = context_->tell_certificate_refusals &&
                           SSL_get_verify_result(tls_->next_layer().native_handle()) != X509_V_OK;
      co_return std::unexpected(failure(refused ? "TLS_CERTIFICATE_REFUSED" : "TLS_FAILED"));
    }
  }
  co_return Result<void>{};
}

bool ClientExchange::adopt_kept() {
  const bool secure = url_.scheme == "https";
  while (auto kept = context_->pool.take(pool_key_)) {
    // Never plain HTTP over a connection kept for https, nor the reverse.
    if (secure != static_cast<bool>(kept->tls)) continue;
    if (secure) {
      // The session goes on where the last answer left it, with the peer it verified.
      tls_.emplace(strand, kept->tls.release());
    } else {
      plain_.emplace(strand);
    }
    boost::system::error_code error;
    lowest().socket().assign(kept->protocol, kept->fd.get(), error);
    // A descriptor the socket did not take stays with `kept`, which closes it.
    if (error) {
      tls_.reset();
      plain_.reset();
      continue;
    }
    kept->fd.release();
    // The request's own deadline, as a new connection gets after connecting.
    if (deadline_)
      lowest().expires_at(*deadline_);
    else
      lowest().expires_never();
    return true;
  }
  return false;
}

bool ClientExchange::untaken(const boost::system::error_code& error) const {
  if (deadline_passed() || parser.got_some() || buffer_.size() != 0) return false;
  // A reset: the server closed the connection with the request unread.
  if (error == asio::error::connection_reset || error == asio::error::broken_pipe) return true;
  // A clean end, a TLS close_notify or a TLS connection's bare end, may also come from a
  // server that read the request and then closed.
  return (error == bhttp::error::end_of_stream || error == asio::ssl::error::stream_truncated) &&
         idempotent(message_.method());
}

template <class Stream>
asio::awaitable<Result<void>> ClientExchange::exchange_head(Stream& stream) {
  auto [write_error, written] = co_await bhttp::async_write(stream, message_, tuple_awaitable);
  if (write_error) {
    resendable_ = untaken(write_error);
    co_return std::unexpected(failure("CONNECTION_FAILED"));
  }
  acknowledge_promptly();
  boost::system::error_code read_error;
  if (!droppable_fields_.empty()) read_error = co_await read_head_bytes(stream);
  if (!read_error) {
    auto [header_error, read] =
        co_await bhttp::async_read_header(stream, buffer_, parser, tuple_awaitable);
    read_error = header_error;
  }
  acknowledge_promptly();
  if (read_error) {
    resendable_ = untaken(read_error);
    co_return std::unexpected(
        failure(is_parse_error(read_error) ? "INVALID_RESPONSE" : "CONNECTION_FAILED"));
  }
  // An http proxy that refuses its credentials answers for the server: the way was refused.
  if (proxy_ && proxy_->kind == Proxy::Kind::http && !tls_ && parser.get().result_int() == 407)
    co_return std::unexpected(failure("PROXY_FAILED"));
  co_return Result<void>{};
}

template <class Stream>
asio::awaitable<boost::system::error_code> ClientExchange::read_head_bytes(Stream& stream) {
  constexpr std::string_view head_end = "\r\n\r\n";
  std::size_t searched = 0;
  for (;;) {
    const auto data = buffer_.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (const auto end = bytes.find(head_end, searched); end != std::string_view::npos) {
      const std::size_t length = end + head_end.size();
      if (auto kept = without_unusable_fields(bytes.substr(0, length), droppable_fields_)) {
        std::string rest(bytes.substr(length));
        buffer_.consume(buffer_.size());
        const auto room = buffer_.prepare(kept->size() + rest.size());
        auto* out = static_cast<char*>(room.data());
        std::ranges::copy(rest, std::ranges::copy(*kept, out).out);
        buffer_.commit(kept->size() + rest.size());
      }
      co_return boost::system::error_code();
    }
    // Too long a head is the parser's to refuse.
    if (bytes.size() > kHeaderLimit) co_return boost::system::error_code();
    searched = bytes.size() < head_end.size() ? 0 : bytes.size() - (head_end.size() - 1);
    auto [error, n] = co_await stream.async_read_some(buffer_.prepare(kPieceSize), tuple_awaitable);
    buffer_.commit(n);
    if (error == asio::error::eof)
      co_return buffer_.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
    if (error) co_return error;
  }
}

asio::awaitable<Result<void>> ClientExchange::exchange_head() {
  return tls_ ? exchange_head(*tls_) : exchange_head(*plain_);
}

asio::awaitable<Result<void>> ClientExchange::open() {
  try {
    auto self = shared_from_this();
    const bool kept = reuse_ && adopt_kept();
    if (!kept) KORVEL_CO_CHECK(co_await connect());
    Result<void> sent = co_await exchange_head();
    if (sent || !kept || !resendable_) co_return sent;
    // The server had given up the kept connection. The parser has seen no byte and the
    // buffer is empty, so both serve the second attempt as they are.
    resendable_ = false;
    plain_.reset();
    tls_.reset();
    KORVEL_CO_CHECK(co_await connect());
    co_return co_await exchange_head();
  } catch (const std::exception&) {
    co_return std::unexpected(failure("CONNECTION_FAILED"));
  }
}

template <class Stream>
asio::awaitable<Result<std::optional<std::string>>> ClientExchange::read_piece(Stream& stream) {
  // One buffer for the whole exchange; each piece is copied out at its own size.
  if (scratch_.empty()) {
    scratch_.resize(kPieceSize);
    // A read takes at most the buffer's free room: room for a piece, so that a peer ahead of
    // us is read in one go rather than 512 bytes at a time.
    buffer_.reserve(kPieceSize);
  }
  std::size_t filled = 0;
  for (;;) {
    if (parser.is_done()) break;
    auto& body = parser.get().body();
    body.data = scratch_.data() + filled;
    body.size = scratch_.size() - filled;
    boost::system::error_code error = std::exchange(parse_fault_, {});
    if (!error) {
      acknowledge_promptly();
      auto [read_error, n] =
          co_await bhttp::async_read_some(stream, buffer_, parser, tuple_awaitable);
      error = read_error;
      if (!error) parse_fault_ = parse_buffered(parser, buffer_);
      if (parse_fault_ == bhttp::error::need_buffer) parse_fault_ = {};
    }
    if (error == bhttp::error::need_buffer) error = {};
    const std::size_t got = scratch_.size() - filled - parser.get().body().size;
    if (error) {
      // What came before the fault is handed out first; the fault ends the next call.
      if (filled > 0) {
        parse_fault_ = error;
        break;
      }
      const bool truncated = error == asio::ssl::error::stream_truncated;
      co_return std::unexpected(
          failure(is_parse_error(error) && !truncated ? "INVALID_RESPONSE" : "CONNECTION_FAILED"));
    }
    // Counted before the bytes are kept, on what arrived rather than on a declared length.
    if (body_limit_ && (got > *body_limit_ || received_ > *body_limit_ - got))
      co_return fail("RESPONSE_TOO_LARGE");
    received_ += got;
    filled += got;
    if (filled == 0) continue;
    // A TLS read gives one record: those already here join the piece, so that a large body
    // costs a call per piece, not per record. Nothing is waited for.
    if (filled == scratch_.size() || !more_at_hand(stream)) break;
  }
  if (filled == 0) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::in_place, scratch_.data(), filled);
}

namespace {

// The bytes that must wait before a held connection reports them: more than a pause of a
// reader that holds its wake-ups sees arrive, and within the default receive buffer.
constexpr int held_arrival_bytes = 65536;

bool set_arrival_threshold(beast::tcp_stream& stream, int bytes) {
  return stream.socket().is_open() && ::setsockopt(stream.socket().native_handle(), SOL_SOCKET,
                                                   SO_RCVLOWAT, &bytes, sizeof(bytes)) == 0;
}

}  // namespace

void ClientExchange::hold_wakeups() {
  // A hold that did not take only costs the wake-ups it would have saved.
  if (!wakeups_held_ && !failed_)
    wakeups_held_ = set_arrival_threshold(lowest(), held_arrival_bytes);
}

asio::awaitable<Result<std::optional<std::string>>> ClientExchange::next() {
  if (failed_) co_return std::unexpected(*failed_);
  if (wakeups_held_) {
    // Before the read: one that found nothing would otherwise wait for the threshold, so a
    // connection that cannot lift it is given up.
    wakeups_held_ = false;
    if (!set_arrival_threshold(lowest(), 1)) {
      failed_ = failure("CONNECTION_FAILED");
      boost::system::error_code ignored;
      lowest().socket().close(ignored);
      co_return std::unexpected(*failed_);
    }
  }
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
  } else if (parser.is_done()) {
    // At once, not at the call that finds the end: a caller may stop at the last piece.
    keep_if_reusable();
  }
  co_return result;
}

void ClientExchange::keep_if_reusable() {
  // A raised arrival threshold would hold the next answer's first piece back: `next` lifts it
  // before it reads, and a connection is kept only without it.
  if (!reuse_ || wakeups_held_ || !lowest().socket().is_open()) return;
  if (!parser.keep_alive() || !message_.keep_alive()) return;
  // A HEAD answer's length tells nothing of what the server sent after it, and a 1xx answer
  // is followed by another; bytes past the answer belong to no request.
  if (message_.method() == bhttp::verb::head || parser.get().result_int() < 200 ||
      buffer_.size() != 0)
    return;
  SSL* const ssl = tls_ ? tls_->next_layer().native_handle() : nullptr;
  if (ssl && !tls_idle(ssl)) return;
  boost::system::error_code error;
  const tcp::endpoint local = lowest().socket().local_endpoint(error);
  if (error) return;
  // Before the descriptor leaves the stream: a TLS connection is kept whole or not at all.
  TlsSession session = ssl ? detach_session(ssl) : nullptr;
  if (ssl && !session) return;
  const int fd = lowest().socket().release(error);
  if (error) return;
  context_->pool.keep(pool_key_,
                      {UniqueFd(fd), local.protocol(), Clock::now(), std::move(session)});
}

}  // namespace korvel::base::http::detail
