// Serving one listening socket with HTTP/1.1 and HTTP/2, and shutting it down.
//
// `serve_loop` owns the listening socket; every accepted connection runs as its own task on
// its own strand and loops read header, handler, write answer while the peer keeps the
// connection alive. A connection that opens with the HTTP/2 client preface is served by
// HTTP/2 instead (prior knowledge; over TLS after ALPN "h2"): each stream runs the same
// handler with the same Request and Response, so a handler never knows the protocol; a
// graceful stop sends GOAWAY and lets the open streams finish within the grace. HTTP/2 keeps
// the same limits: the preface and first SETTINGS within the header time, the idle time
// without streams, the body stall, pace, memory and limit per stream (a body past its limit
// is answered and only its stream reset), 100 streams at once, 8 KiB of header fields, and
// GOAWAY for floods of resets, CONTINUATION, SETTINGS, PING and empty DATA frames. The
// `ListenerHandle` is shared by the owner and the serving tasks: the owner asks for a graceful or a
// forced shutdown, the tasks count their connections. Every member of the handle may be called from
// any thread.
//
// Graceful shutdown: accepting stops at once, connections waiting for their next request or
// for the rest of a request body close at once (such a request has not begun), answers in
// progress finish; when the grace period passes, every connection
// still open is closed, streamed answers included. This holds even when the owner aborts the
// serve_loop task after asking: each connection enforces the grace on its own. Forced
// shutdown closes every connection at once.
//
// Hostile peers: a request header must arrive whole within its deadline, an idle keep-alive
// connection, a stalled body and a body that trickles are cut, a malformed request is
// answered 400 and closed, and no failure of one connection reaches another. Every listener
// of the process shares one count of open sockets (for the descriptor reserve) and, by
// default, one bound on the body bytes held in memory and one on the answer bytes waiting for
// slow readers (see memory_pools.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/async/notifier.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/http/memory_pools.hpp"
#include "korvel/base/http/message.hpp"

namespace korvel::base::http {

namespace detail {
struct ListenerAccess;
}

class ListenerHandle {
 public:
  using Duration = std::chrono::steady_clock::duration;

  ListenerHandle() = default;
  ListenerHandle(const ListenerHandle&) = delete;
  ListenerHandle& operator=(const ListenerHandle&) = delete;

  // One-way: the first request's grace period holds. Without a grace period the
  // connections are awaited without bound.
  void request_graceful_shutdown(std::optional<Duration> grace = std::nullopt);
  void request_forced_shutdown();

  bool graceful_requested() const { return graceful_.is_cancelled(); }
  bool forced_requested() const { return forced_.is_cancelled(); }
  std::size_t open_connections() const { return connections_.load(); }

 private:
  friend struct detail::ListenerAccess;

  CancellationSource graceful_;
  CancellationSource forced_;
  CancellationSource any_shutdown_;
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> grace_deadline_;
  std::atomic<std::size_t> connections_{0};
  Notifier connection_closed_;
};

// How long a body read whole may take: `grace` whatever its size, and one second more for
// every `rate` bytes that have arrived, but never more than `most_credit` past the latest
// bytes. A body that keeps up `rate` from its start is never cut; a trickle falls behind
// within `grace`, and one that follows a large part that arrived at once within
// `most_credit`, not the hours that part would have earned. A rate of 0 sets no pace.
struct BodyPace {
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  Duration grace = std::chrono::seconds(10);
  std::uint64_t rate = 4096;
  Duration most_credit = std::chrono::seconds(60);

  // When a body that began at `started` and has brought `received` bytes is cut unless more
  // arrive, before any cap on the credit; time_point::max() when never.
  TimePoint deadline(TimePoint started, std::uint64_t received) const;
  // The deadline `due` moved on by `got` bytes that arrived at `now`, at most `most_credit`
  // past `now`. A body's first deadline is deadline(started, 0).
  TimePoint credited(TimePoint due, TimePoint now, std::uint64_t got) const;
};

struct ServeOptions {
  using Duration = std::chrono::steady_clock::duration;

  std::uint64_t body_limit = kDefaultBodyLimit;
  // A request header must arrive whole within this time of the connection's start, or of the
  // first byte of a later request: one deadline for the whole header, however it trickles.
  Duration header_timeout = std::chrono::seconds(30);
  // A keep-alive connection waiting for its next request is closed after this time.
  Duration idle_timeout = std::chrono::seconds(60);
  // A request body is cut when no byte of it arrives for this time. Answers being written
  // (streams included) have no time limit.
  Duration body_timeout = std::chrono::seconds(30);
  // A TLS connection must finish its handshake within this time of its accept.
  Duration handshake_timeout = std::chrono::seconds(10);
  // A body read whole (or drained unread) is also cut when it falls behind this pace. A body
  // read piece by piece holds only its read buffer whatever its time; its handler bounds how
  // long it may take.
  BodyPace body_pace = {};
  // Descriptors kept free: when accepting would leave fewer, the connections idle longest are
  // closed first, and accepting waits while none is idle.
  std::size_t descriptor_reserve = 64;
  // Where request bodies are charged; none means BodyMemory::process().
  std::shared_ptr<BodyMemory> body_memory = nullptr;
  // Where answers waiting for their readers are counted; none means AnswerMemory::process().
  std::shared_ptr<AnswerMemory> answer_memory = nullptr;
  // Where each accepted connection runs; a strand of the acceptor's executor when empty.
  // Called on the accepting task.
  std::function<boost::asio::any_io_executor()> connection_executor = {};
};

// `limit` lowered to the milliseconds named by the environment variable `name` when it names a
// lower positive whole number: how tests shorten a time limit without being able to raise it.
std::chrono::steady_clock::duration lowered_by_environment(
    std::chrono::steady_clock::duration limit, const char* name);

// The default options, with the time limits lowered where the test variables
// KORVEL_TEST_HEADER_TIMEOUT_MS, KORVEL_TEST_IDLE_TIMEOUT_MS, KORVEL_TEST_BODY_TIMEOUT_MS,
// KORVEL_TEST_BODY_GRACE_MS and KORVEL_TEST_HANDSHAKE_TIMEOUT_MS say so (a value can only lower a
// limit; others are ignored).
ServeOptions serve_options_from_environment();

// Serves `acceptor` (bound, listening) until a shutdown is asked for on `handle` and every
// connection is gone. Transient accept failures (out of descriptors or memory, aborted
// connections) pause 50 ms and retry; any other ends accepting with Error{"LISTENER_FAILED"}
// once the open connections had the 2 s grace. Ends with Error{"LISTENER_UNAVAILABLE"} when
// the socket is not open; the caller keeps `handle`
// alive through its own reference. Runs its own steps on a strand of the acceptor's executor.
boost::asio::awaitable<Result<void>> serve_loop(
    boost::asio::ip::tcp::acceptor acceptor, Handler handler,
    std::shared_ptr<ListenerHandle> handle,
    ServeOptions options = serve_options_from_environment());

// The step of bind_listener that failed.
enum class ListenerStep { create, reuse_address, bind, listen, non_blocking };

struct ListenerFailure {
  ListenerStep step;
  boost::system::error_code error;
};

// A listening TCP socket on `address`:`port` (close-on-exec, IPV6_V6ONLY for IPv6 when the
// system allows it, SO_REUSEADDR, backlog 128, non-blocking), registered with `executor`.
// Port 0 takes a free port. On failure the socket is closed and the failed step reported.
std::expected<boost::asio::ip::tcp::acceptor, ListenerFailure> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::address& address,
    std::uint16_t port);

}  // namespace korvel::base::http
