#include "session.hpp"

#include <iterator>

#include <boost/beast/core/string.hpp>

#include "connection_close.hpp"
#include "korvel/base/http/error_body.hpp"
#include "listener_access.hpp"
#include "response_write.hpp"
#include "wire_body.hpp"

namespace korvel::base::http::detail::http1 {

namespace {

constexpr std::size_t kHeaderLimit = 8192;

Error invalid_request() {
  return Error{"INVALID_REQUEST", 400};
}

// Answers a request the connection refuses by itself, then closes.
template <class Io>
asio::awaitable<void> refuse(Io& socket, const Error& error, unsigned version,
                             AnswerMemory::Writer& writer) {
  Response response = error_response(error);
  bool keep = false;
  if (co_await write_response(socket, response, version, false, keep, writer))
    co_await linger_close(socket);
}

// What makes a parsed request header unacceptable, if anything.
std::optional<Error> header_fault(const RequestParser::value_type& header) {
  // Which of two hosts was meant cannot be known.
  const auto hosts = header.equal_range(beast_http::field::host);
  if (std::distance(hosts.first, hosts.second) > 1) return invalid_request();
  // HTTP/1.0 has no transfer codings: such a request cannot be framed safely.
  if (header.version() < 11 && header.count(beast_http::field::transfer_encoding) > 0)
    return invalid_request();
  return std::nullopt;
}

enum class HeaderOutcome { ready, gone, refused };

struct HeaderRead {
  HeaderOutcome outcome = HeaderOutcome::gone;
  Error error;
};

// Reads the next request header. The first one must arrive whole within the header time of
// the connection's start; a later one within the idle time for its first byte and the header
// time from then.
template <class Stream>
asio::awaitable<HeaderRead> read_header(Session<Stream>& session, beast::flat_buffer& buffer,
                                        RequestParser& parser, bool first) {
  auto& connection = session.connection;
  const auto& options = session.options;
  bool arrived = first || buffer.size() > 0;
  if (first) {
    connection.expire_at(session.started + options.header_timeout);
  } else {
    connection.expire_after(arrived ? options.header_timeout : options.idle_timeout);
  }
  for (;;) {
    if (buffer.size() > 0) {
      if (!arrived) {
        arrived = true;
        connection.expire_after(options.header_timeout);
      }
      boost::system::error_code error;
      const auto used = put(parser, buffer, error);
      if (!error && parser.is_header_done()) co_return HeaderRead{HeaderOutcome::ready, {}};
      if (error == beast_http::error::header_limit)
        co_return HeaderRead{HeaderOutcome::refused, Error{"INVALID_REQUEST", 431}};
      if (error && error != beast_http::error::need_more)
        co_return HeaderRead{HeaderOutcome::refused, invalid_request()};
      // All that is buffered belongs to the unfinished header.
      const auto pending = buffer.data();
      if (error && bare_line_feed({static_cast<const char*>(pending.data()), pending.size()}))
        co_return HeaderRead{HeaderOutcome::refused, invalid_request()};
      if (!error && used > 0 && buffer.size() > 0) continue;
    }
    if (!co_await read_more(connection.io, buffer, kHeaderReadSize)) co_return HeaderRead{};
  }
}

}  // namespace

template <class Stream>
asio::awaitable<void> run_session(Session<Stream> session) {
  auto& connection = session.connection;
  auto& socket = connection.io;
  const auto graceful = ListenerAccess::graceful(session.handle);
  beast::flat_buffer buffer;
  if (session.first_bytes != nullptr) buffer = std::move(*session.first_bytes);
  for (bool first = true;; first = false) {
    if (graceful.is_cancelled()) co_return;
    connection.waiting = true;
    session.member.idle();
    if (buffer.size() == 0) buffer.shrink_to_fit();
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    // The limit applies when a handler reads the body, not to the announced length here.
    parser.body_limit(boost::none);
    const auto header = co_await read_header(session, buffer, parser, first);
    connection.no_deadline();
    if (header.outcome == HeaderOutcome::gone) co_return;
    connection.waiting = false;
    if (!session.member.busy()) co_return;  // chosen to make room
    if (header.outcome == HeaderOutcome::refused) {
      co_await refuse(socket, header.error, 11, session.answers);
      co_return;
    }
    if (const auto fault = header_fault(parser.get())) {
      co_await refuse(socket, *fault, parser.get().version(), session.answers);
      co_return;
    }

    WireBody<Stream> body(connection, buffer, parser, session.options, session.memory, session.peer,
                          graceful);
    Request request(parser.get().base(), session.peer, is_tls<Stream>, session.options.body_limit,
                    &body);
    SocketWatch<Stream> watch(connection.io, connection.socket, buffer, body);
    request.set_peer_watch(&watch);
    Response response = co_await call_handler(session.handler, request);

    const bool head = request.method() == beast_http::verb::head;
    const bool closing = beast::iequals(response.headers[beast_http::field::connection], "close");
    // A body that failed to read, or that the peer holds back until told to continue, is
    // not worth reading on: the connection closes after the answer.
    const bool body_left = !body.complete();
    bool keep = request.keep_alive() && !closing && !graceful.is_cancelled() &&
                !(body_left && (body.started() || body.expects_continue()));
    // The read buffer is not kept through an answer that may wait long for its reader, unless
    // it holds the start of what comes next; what stays counts with the answer.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    session.answers.connection_holds((is_tls<Stream> ? kTlsConnectionBytes : kConnectionBytes) +
                                     buffer.capacity());
    if (!co_await write_response(socket, response, request.version(), head, keep, session.answers,
                                 &watch))
      co_return;
    if (keep && body_left) keep = co_await body.drain(request.body_limit());
    if (!keep || graceful.is_cancelled()) {
      if (!body.complete()) {
        co_await linger_close(socket);
      } else {
        co_await close_sending(socket);
      }
      co_return;
    }
  }
}

template asio::awaitable<void> run_session(Session<tcp::socket> session);
template asio::awaitable<void> run_session(Session<TlsStream> session);

}  // namespace korvel::base::http::detail::http1
