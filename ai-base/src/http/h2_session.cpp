#include "h2_session.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "connection_close.hpp"
#include "h2_glue.hpp"
#include "listener_access.hpp"
#include "response_write.hpp"

namespace korvel::base::http::detail::http2 {

using namespace http1;

namespace {

// The most output gathered for one write.
constexpr std::size_t kWriteBatch = 65536;

asio::awaitable<void> forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await never.async_wait(tuple_awaitable);
}

template <class Stream>
struct Loop {
  Session<Stream>& session;
  Glue& glue;
  beast::flat_buffer& buffer;
  bool settled = false;

  // Once the peer's first SETTINGS is in, the preface deadline gives way to the idle one.
  void settle() {
    if (settled || !glue.settings_seen()) return;
    settled = true;
    idle(glue.open_streams() == 0);
  }

  void idle(bool without_streams) {
    auto& connection = session.connection;
    if (without_streams) {
      session.member.idle();
      connection.expire_after(session.options.idle_timeout);
    } else if (session.member.busy()) {
      connection.no_deadline();
    } else {
      // Chosen to make room meanwhile: it closes, streams or not.
      connection.expire_at(Clock::now());
    }
  }

  asio::awaitable<void> read() {
    for (;;) {
      if (buffer.size() > 0) {
        const auto bytes = buffer.data();
        const bool more = glue.feed({static_cast<const char*>(bytes.data()), bytes.size()});
        buffer.consume(bytes.size());
        settle();
        // What is left to send goes; the writer ends the connection.
        if (!more) co_await forever();
      }
      // A connection without streams holds no read buffer while it waits.
      if (glue.open_streams() == 0) buffer.shrink_to_fit();
      if (!co_await read_more(session.connection.io, buffer)) co_return;
    }
  }

  asio::awaitable<void> write() {
    auto& connection = session.connection;
    std::string out;
    std::uint64_t held = 0;
    for (;;) {
      if (!glue.fill_output(out, kWriteBatch)) co_return;
      if (!out.empty()) {
        session.answers.connection_holds((is_tls<Stream> ? kTlsConnectionBytes : kConnectionBytes) +
                                         buffer.capacity());
        const std::uint64_t own = out.capacity() + glue.held_bytes();
        if (!co_await write_held(connection.io, asio::buffer(out), session.answers, own)) co_return;
        held = 0;
        out.clear();
        continue;
      }
      if (glue.finished()) {
        // Unread bytes at the close would reset the connection before the peer read GOAWAY.
        if (glue.refused()) {
          co_await linger_close(connection.io);
        } else {
          co_await close_sending(connection.io);
        }
        co_return;
      }
      // Answers that wait for the peer's window count like those of a slow reader.
      if (const auto waiting = glue.held_bytes(); waiting != held) {
        held = waiting;
        if (held == 0) {
          session.answers.release();
        } else if (!session.answers.hold(held)) {
          co_return;
        }
      }
      std::string().swap(out);
      co_await glue.output_ready().wait();
    }
  }

  asio::awaitable<void> announce_stop() {
    const auto graceful = ListenerAccess::graceful(session.handle);
    co_await graceful.wait();
    glue.announce_end();
    co_await forever();
  }
};

}  // namespace

template <class Stream>
asio::awaitable<Protocol> sniff_protocol(Session<Stream>& session, beast::flat_buffer& buffer) {
  auto& connection = session.connection;
  connection.expire_at(session.started + session.options.header_timeout);
  session.member.idle();
  for (;;) {
    const auto bytes = buffer.data();
    const std::string_view seen(static_cast<const char*>(bytes.data()), bytes.size());
    const auto n = std::min(seen.size(), kClientPreface.size());
    if (seen.substr(0, n) != kClientPreface.substr(0, n)) co_return Protocol::http1;
    if (n == kClientPreface.size()) co_return Protocol::http2;
    if (!co_await read_more(connection.io, buffer, kHeaderReadSize)) co_return Protocol::gone;
  }
}

template <class Stream>
asio::awaitable<void> run_h2_session(Session<Stream>& session, beast::flat_buffer& buffer) {
  auto& connection = session.connection;
  // A stop is announced by GOAWAY and waits for the open streams, as for an answer in progress.
  connection.waiting = false;
  if (!session.member.busy()) co_return;  // chosen to make room
  Glue glue(
      co_await asio::this_coro::executor,
      GlueParts{session.handler, session.options, session.memory, session.peer, is_tls<Stream>});
  Loop<Stream> loop{session, glue, buffer};
  glue.on_activity([&loop](bool busy) {
    if (loop.settled) loop.idle(!busy);
  });
  try {
    co_await (loop.read() || loop.write() || loop.announce_stop());
  } catch (...) {
    // A failing connection ends alone.
  }
  co_await glue.close();
}

template asio::awaitable<Protocol> sniff_protocol(Session<tcp::socket>& session,
                                                  beast::flat_buffer& buffer);
template asio::awaitable<Protocol> sniff_protocol(Session<TlsStream>& session,
                                                  beast::flat_buffer& buffer);
template asio::awaitable<void> run_h2_session(Session<tcp::socket>& session,
                                              beast::flat_buffer& buffer);
template asio::awaitable<void> run_h2_session(Session<TlsStream>& session,
                                              beast::flat_buffer& buffer);

}  // namespace korvel::base::http::detail::http2
