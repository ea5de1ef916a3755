// The HTTP/2 side of one server connection, apart from its socket: libnghttp2's session, the
// streams of the connection with their requests, bodies and answers, and the limits a peer is
// held to. Bytes from the peer go in through feed(), bytes for it come out of fill_output();
// whoever owns the socket moves them (h2_session.cpp over a plain or TLS stream, the fuzz
// target over memory). Each stream's request runs the same handler, with the same Request,
// body source and streamed answers as over HTTP/1.1, as its own task on the glue's executor.
//
// Threads: every member, and every stream task, runs on the executor given at construction,
// which must be a strand (or a single-threaded context).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "korvel/base/async/notifier.hpp"
#include "korvel/base/http/memory_pools.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/http/server.hpp"

namespace korvel::base::http::detail::http2 {

// The 24 bytes every HTTP/2 client sends first.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The most streams a peer may have open at once; the same bound holds for the tasks of its
// streams, so that a peer resetting streams whose handlers still run cannot pile up tasks.
inline constexpr std::uint32_t kMaxStreams = 100;
// The most bytes of header fields one request may carry (names, values and ": " and CRLF
// each, as the HTTP/1.1 limit counts them); past it the stream is answered 431.
inline constexpr std::size_t kHeaderListLimit = 8192;

// What the glue needs of its connection; all outlive the glue.
struct GlueParts {
  const Handler& handler;
  const ServeOptions& options;
  BodyMemory& memory;
  const std::optional<boost::asio::ip::address>& peer;
  bool secure = false;
};

class Glue {
 public:
  Glue(boost::asio::any_io_executor executor, GlueParts parts);
  ~Glue();
  Glue(const Glue&) = delete;
  Glue& operator=(const Glue&) = delete;

  // Takes bytes from the peer; false once nothing more is read (a protocol error, a flood,
  // the peer's GOAWAY): what output is left still goes, then finished() holds.
  bool feed(std::span<const char> bytes);
  // Appends up to about `most` bytes for the peer to `out`; false on a failure of the session.
  bool fill_output(std::string& out, std::size_t most);
  // Neither side has anything more to say: the connection may close.
  bool finished() const;
  // The session ended the connection for the peer's fault (a protocol error, a flood): what
  // the peer still sends is unread.
  bool refused() const;
  // A graceful end: GOAWAY announcing no new streams; the open ones go on.
  void announce_end();

  // Whether the peer's first SETTINGS has arrived (after its preface).
  bool settings_seen() const;
  // Streams open now.
  std::size_t open_streams() const;
  // The bytes of answers that wait for the peer's flow-control window.
  std::uint64_t held_bytes() const;

  // Notified whenever there may be output (or the session may have finished).
  Notifier& output_ready();
  // Called when the first stream opens (true) and when the last one closes (false).
  void on_activity(std::function<void(bool)> hook);

  // Ends every stream's task (asio cancellation) and waits for them all.
  boost::asio::awaitable<void> close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvel::base::http::detail::http2
