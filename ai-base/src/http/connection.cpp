#include "connection.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection_stream.hpp"
#include "connection_table.hpp"
#include "h2_session.hpp"
#include "korvel/base/http/memory_pools.hpp"
#include "session.hpp"

namespace korvel::base::http::detail {

using namespace http1;

namespace {

// Closes the socket whenever the deadline passes; ends only by cancellation.
template <class Stream>
asio::awaitable<void> watch_deadline(Connection<Stream>& connection) {
  for (;;) {
    co_await connection.deadline.async_wait(tuple_awaitable);
    if (co_await cancelled()) co_return;
    if (connection.deadline.expiry() <= Clock::now()) {
      boost::system::error_code ignored;
      connection.socket.close(ignored);
      connection.no_deadline();
    }
  }
}

// Completes once the grace period of a graceful shutdown has passed, or at a forced one.
asio::awaitable<void> grace_expiry(std::shared_ptr<ListenerHandle> handle) {
  // Tokens are named: wait() refers to its token until it first runs.
  const auto forced = ListenerAccess::forced(*handle);
  const auto deadline = ListenerAccess::grace_deadline(*handle);
  if (!deadline) {
    co_await forced.wait();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto forced_wait = forced.wait();
  co_await (std::move(expiry) || std::move(forced_wait));
}

// Closes the socket at a forced shutdown; at a graceful one, at once when the connection
// waits for a request or for the rest of a request body, else when the grace period has
// passed. Closing the socket first ends
// any wait of the session on it, cancelled or not.
template <class Stream>
asio::awaitable<void> close_on_stop(std::shared_ptr<ListenerHandle> handle,
                                    Connection<Stream>& connection) {
  const auto graceful = ListenerAccess::graceful(*handle);
  const auto forced = ListenerAccess::forced(*handle);
  {
    auto graceful_wait = graceful.wait();
    auto forced_wait = forced.wait();
    co_await (std::move(graceful_wait) || std::move(forced_wait));
  }
  if (!forced.is_cancelled() && !connection.waiting && !connection.awaiting_body)
    co_await grace_expiry(handle);
  boost::system::error_code ignored;
  connection.socket.close(ignored);
}

// A TLS connection first completes its handshake within the handshake time of its accept;
// meanwhile it counts as waiting, so a stop or the descriptor reserve may close it. Then the
// first bytes tell HTTP/2 from HTTP/1.1.
template <class Stream>
asio::awaitable<void> run_connection(Session<Stream> session) {
  if constexpr (is_tls<Stream>) {
    auto& connection = session.connection;
    connection.expire_at(session.started + session.options.handshake_timeout);
    session.member.idle();
    auto [error] =
        co_await connection.io.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    connection.no_deadline();
    if (error) co_return;
  }
  // Both protocols share the port: the client preface selects HTTP/2.
  beast::flat_buffer first;
  const auto protocol = co_await http2::sniff_protocol(session, first);
  if (protocol == http2::Protocol::gone) co_return;
  if (protocol == http2::Protocol::http2) {
    co_await http2::run_h2_session(session, first);
    co_return;
  }
  session.first_bytes = &first;
  co_await run_session(std::move(session));
}

template <class Stream>
asio::awaitable<void> serve_stream(std::shared_ptr<Connection<Stream>> connection,
                                   std::optional<asio::ip::address> peer,
                                   std::shared_ptr<const Handler> handler,
                                   std::shared_ptr<ListenerHandle> handle, ServeOptions options,
                                   Clock::time_point started) {
  if (!connection->usable) co_return;
  try {
    const auto memory = options.body_memory ? options.body_memory : BodyMemory::process();
    AnswerMemory::Writer answers(
        options.answer_memory ? options.answer_memory : AnswerMemory::process(),
        [weak = std::weak_ptr<Connection<Stream>>(connection)] {
          if (const auto self = weak.lock()) self->cut();
        });
    ConnectionTable::Member member(ConnectionTable::process(), connection);
    try {
      auto session = run_connection(Session<Stream>{*connection, member, peer, *handler, *handle,
                                                    options, *memory, answers, started});
      auto stop = close_on_stop(handle, *connection);
      auto watch = watch_deadline(*connection);
      co_await (std::move(session) || std::move(stop) || std::move(watch));
    } catch (...) {
      // A failing connection ends alone and unreported.
    }
  } catch (...) {
  }
  boost::system::error_code ignored;
  connection->socket.close(ignored);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::optional<asio::ip::address> peer,
                                       std::shared_ptr<const Handler> handler,
                                       std::shared_ptr<ListenerHandle> handle, ServeOptions options,
                                       ConnectionCount count) {
  const auto started = Clock::now();
  try {
    auto connection = std::make_shared<Connection<tcp::socket>>(std::move(socket));
    co_await serve_stream(std::move(connection), std::move(peer), std::move(handler),
                          std::move(handle), std::move(options), started);
  } catch (...) {
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  // Only now is the descriptor given back.
  { [[maybe_unused]] const auto counted = std::move(count); }
}

asio::awaitable<void> serve_tls_connection(tcp::socket socket,
                                           std::optional<asio::ip::address> peer,
                                           std::shared_ptr<asio::ssl::context> context,
                                           std::shared_ptr<const Handler> handler,
                                           std::shared_ptr<ListenerHandle> handle,
                                           ServeOptions options, ConnectionCount count) {
  const auto started = Clock::now();
  try {
    // The context outlives the stream: it is held here until the stream is gone.
    auto connection = std::make_shared<Connection<TlsStream>>(std::move(socket), *context);
    co_await serve_stream(std::move(connection), std::move(peer), std::move(handler),
                          std::move(handle), std::move(options), started);
  } catch (...) {
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  { [[maybe_unused]] const auto counted = std::move(count); }
}

}  // namespace korvel::base::http::detail
