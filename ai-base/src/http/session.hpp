// The session loop of one HTTP/1.1 connection: read a request header, call the handler with
// the body on the wire, write the answer, and go on while the connection is kept. Runs on
// the socket's strand; it is instantiated once for each stream, beside the body and the
// writes it inlines.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "connection_stream.hpp"
#include "connection_table.hpp"
#include "korvel/base/http/memory_pools.hpp"
#include "korvel/base/http/server.hpp"

namespace korvel::base::http::detail::http1 {

template <class Stream>
struct Session {
  Connection<Stream>& connection;
  ConnectionTable::Member& member;
  const std::optional<asio::ip::address>& peer;
  const Handler& handler;
  ListenerHandle& handle;
  const ServeOptions& options;
  BodyMemory& memory;
  AnswerMemory::Writer& answers;
  Clock::time_point started;
  // What was read before the session began (the bytes that told the protocol), if any.
  beast::flat_buffer* first_bytes = nullptr;
};

// Serves requests until the peer, an error, a stop or the connection's own choice ends them.
template <class Stream>
asio::awaitable<void> run_session(Session<Stream> session);

extern template asio::awaitable<void> run_session(Session<tcp::socket> session);
extern template asio::awaitable<void> run_session(Session<TlsStream> session);

}  // namespace korvel::base::http::detail::http1
