// The body of the request in progress as it comes off the wire, and the watch that learns
// the client left while its request is answered. Templates over the connection's stream, so
// that the session loop that reads a body inlines them.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include "connection_stream.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/http/memory_pools.hpp"
#include "korvel/base/http/server.hpp"

namespace korvel::base::http::detail::http1 {

// The most bytes of a body the parser may need at once before it can go on: a chunk-size
// line with its extensions, or the trailer.
constexpr std::size_t kPendingLimit = 8192;

// A request body's buffer, grown as bytes arrive and charged to the body memory as it grows:
// each buffer while it exists, the smaller one until its bytes have moved. A body with a
// length doubles its buffer up to a quarter of that length and then takes the whole length,
// so the copy made on the way is at most a quarter; a chunked one doubles up to the limit.
class BodyBuffer {
 public:
  BodyBuffer(BodyMemory& memory, const BodyMemory::Peer& peer, std::optional<std::uint64_t> length,
             std::uint64_t limit)
      : memory_(memory), peer_(peer), length_(length), most_(length ? *length : limit) {}
  ~BodyBuffer();
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // Room for up to `wanted` more bytes at the end, growing the buffer when it is full; empty
  // once the buffer holds as much as the body may have.
  Result<std::span<char>> room(std::size_t wanted) {
    wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, most_ - used_));
    if (used_ + wanted > capacity_) KORVEL_TRY(grow(used_ + wanted));
    return std::span<char>(text_.data() + used_, std::min(wanted, capacity_ - used_));
  }
  // `got` bytes of the room are the body's.
  void commit(std::size_t got) { used_ += got; }

  // The body; its charge stays until the buffer is destroyed.
  std::string take() {
    text_.resize(used_);
    return std::move(text_);
  }

 private:
  // The first buffer: small, since a trickle may never bring more.
  static constexpr std::uint64_t kFirstBuffer = 4096;

  Result<void> grow(std::uint64_t needed);

  BodyMemory& memory_;
  const BodyMemory::Peer peer_;
  const std::optional<std::uint64_t> length_;
  const std::uint64_t most_;
  // Its size is its capacity; the body is its first `used_` bytes.
  std::string text_;
  std::uint64_t used_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t charged_ = 0;
};

// The body of the request in progress, read from the wire on demand: whole, or a piece at a
// time through one read buffer.
template <class Stream>
class WireBody final : public BodySource {
 public:
  WireBody(Connection<Stream>& connection, beast::flat_buffer& buffer, RequestParser& parser,
           const ServeOptions& options, BodyMemory& memory, const BodyMemory::Peer& peer,
           CancellationToken graceful)
      : connection_(connection),
        buffer_(buffer),
        parser_(parser),
        options_(options),
        memory_(memory),
        peer_(peer),
        graceful_(std::move(graceful)) {
    complete_ = parser_.is_done();
    const auto expect = parser_.get()[beast_http::field::expect];
    expects_continue_ = parser_.get().version() >= 11 && beast::iequals(expect, "100-continue");
    parser_.on_chunk_header(check_chunk_);
  }
  ~WireBody() override { memory_.release(peer_, piece_charge_); }
  WireBody(const WireBody&) = delete;
  WireBody& operator=(const WireBody&) = delete;

  asio::awaitable<Result<std::string>> read_all(std::uint64_t limit) override {
    if (complete_) co_return std::string();
    KORVEL_CO_CHECK(begin(limit, true));
    const auto length = parser_.content_length();
    // Nothing is taken for a length, but one that cannot fit now is refused before the peer
    // is asked to send it.
    if (length && !memory_.fits(peer_, *length)) co_return fail("SERVER_BUSY", 503);
    kept_.emplace(memory_, peer_, length ? std::optional<std::uint64_t>(*length) : std::nullopt,
                  limit);
    KORVEL_CO_CHECK(co_await send_continue());
    auto lend = [this](std::size_t buffered) { return kept_->room(std::min(buffered, kReadSize)); };
    for (;;) {
      const auto got = co_await next_bytes(lend);
      if (!got) {
        // What a failed body held is free at once, not when its connection ends.
        kept_.reset();
        co_return std::unexpected(got.error());
      }
      if (*got == 0) break;
      kept_->commit(*got);
    }
    co_return kept_->take();
  }

  asio::awaitable<Result<std::optional<std::string_view>>> read_piece(
      std::uint64_t limit) override {
    using Piece = std::optional<std::string_view>;
    if (!piecewise_) {
      if (complete_) co_return Piece();
      KORVEL_CO_CHECK(begin(limit, false));
      piecewise_ = true;
      // The read buffer is all a piecewise body holds; it is charged before the peer is asked
      // to send.
      if (!memory_.try_acquire(peer_, kReadSize)) co_return fail("SERVER_BUSY", 503);
      piece_charge_ = kReadSize;
      KORVEL_CO_CHECK(make_scratch());
      KORVEL_CO_CHECK(co_await send_continue());
    }
    if (complete_) co_return Piece();
    const auto got = co_await next_bytes(lend_scratch_);
    if (!got || *got == 0) {
      // The read buffer is free at once, not when the connection ends.
      memory_.release(peer_, std::exchange(piece_charge_, 0));
      scratch_.reset();
    }
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return Piece();
    co_return Piece(std::string_view(scratch_.get(), *got));
  }

  // Reads and drops the rest of an unread body within `limit`; false when it cannot.
  asio::awaitable<bool> drain(std::uint64_t limit) {
    if (complete_) co_return true;
    if (!begin(limit, true) || !make_scratch()) co_return false;
    for (;;) {
      const auto got = co_await next_bytes(lend_scratch_);
      if (!got) co_return false;
      if (*got == 0) co_return true;
    }
  }

  // True once the whole request is off the wire.
  bool complete() const { return complete_; }
  bool started() const { return started_; }
  bool expects_continue() const { return expects_continue_; }

 private:
  // The largest chunk size taken for a size at all: no sender means more.
  static constexpr std::uint64_t kLargestChunk = std::numeric_limits<std::int64_t>::max();

  // The body is read from now on, once, within `limit`; `paced` when it must keep the body
  // pace.
  Result<void> begin(std::uint64_t limit, bool paced) {
    if (started_) return fail("INVALID_REQUEST", 400);
    started_ = true;
    limit_ = limit;
    paced_ = paced;
    pace_due_ = options_.body_pace.deadline(Clock::now(), 0);
    if (const auto length = parser_.content_length(); length && *length > limit)
      return fail("BODY_TOO_LARGE", 413);
    return {};
  }

  Result<void> make_scratch() {
    try {
      scratch_ = std::make_unique_for_overwrite<char[]>(kReadSize);
    } catch (const std::exception&) {
      return fail("SERVER_BUSY", 503);
    }
    return {};
  }

  asio::awaitable<Result<void>> send_continue() {
    if (!expects_continue_) co_return Result<void>();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [error, n] = co_await asio::async_write(
        connection_.io, asio::buffer(kContinue.data(), kContinue.size()), tuple_awaitable);
    if (error) co_return fail("INVALID_REQUEST", 400);
    // The pace counts from when the peer may send.
    pace_due_ = options_.body_pace.deadline(Clock::now(), received_);
    co_return Result<void>();
  }

  // Refuses a chunk at its size line, before any of it arrives: one no sender means is
  // malformed, one past what is left of the limit is too large.
  void check_chunk(std::uint64_t size, boost::system::error_code& error) {
    if (size > kLargestChunk) {
      error = beast_http::error::bad_chunk;
    } else if (size > limit_ - announced_) {
      error = beast_http::error::body_limit;
    } else {
      announced_ += size;
    }
  }

  // Parses what is buffered into `room`, a window at a time: how many body bytes it gave.
  // None, with the body not done, when more bytes must arrive first.
  Result<std::size_t> fill(std::span<char> room) {
    std::size_t filled = 0;
    while (buffer_.size() > 0 && !parser_.is_done()) {
      auto& lent = parser_.get().body();
      lent.data = room.data() + filled;
      lent.size = room.size() - filled;
      lent.more = true;
      const auto window = std::min(buffer_.size(), kPendingLimit);
      const auto bytes = buffer_.data();
      const std::string_view pending(static_cast<const char*>(bytes.data()), window);
      boost::system::error_code error;
      const auto used = put(parser_, buffer_, error, kPendingLimit);
      const std::size_t got = room.size() - filled - lent.size;
      lent.data = nullptr;
      if (error == beast_http::error::body_limit) return fail("BODY_TOO_LARGE", 413);
      if (error && error != beast_http::error::need_buffer && error != beast_http::error::need_more)
        return fail("INVALID_REQUEST", 400);
      if (got > limit_ - received_) return fail("BODY_TOO_LARGE", 413);
      received_ += got;
      if (paced_ && got > 0) pace_due_ = options_.body_pace.credited(pace_due_, Clock::now(), got);
      filled += got;
      if (got > 0 || (used > 0 && error != beast_http::error::need_buffer)) continue;
      if (error == beast_http::error::need_buffer) {
        // No room left while body bytes remain: more than the body may have.
        if (filled == 0) return fail("BODY_TOO_LARGE", 413);
        break;
      }
      // The parser waits for the rest of a chunk line or of the trailer.
      if (bare_line_feed(pending)) return fail("INVALID_REQUEST", 400);
      // Fed a window at a time, a chunk line or trailer that does not fit one never ends.
      if (window == kPendingLimit) return fail("BODY_TOO_LARGE", 413);
      break;
    }
    return filled;
  }

  // When the wait for more body bytes ends: no byte for the body time, or the body falling
  // behind its pace.
  Clock::time_point deadline() const {
    const auto stalled = Clock::now() + options_.body_timeout;
    if (!paced_) return stalled;
    return std::min(stalled, pace_due_);
  }

  enum class Wait { more, gone, stalled };

  // Reads more of the body before its deadline. A body read piecewise learns of a stall with
  // the socket still open, so that its handler can answer it; the watchdog closes the socket
  // a second later only if that wait does not end. Any other body is cut at its deadline.
  asio::awaitable<Wait> wait_for_bytes() {
    const auto until = deadline();
    if (!piecewise_) {
      connection_.expire_at(until);
      co_return co_await read_more(connection_.io, buffer_) ? Wait::more : Wait::gone;
    }
    connection_.expire_at(until + std::chrono::seconds(1));
    asio::steady_timer stall(connection_.socket.get_executor(), until);
    auto outcome =
        co_await (read_more(connection_.io, buffer_) || stall.async_wait(tuple_awaitable));
    if (outcome.index() == 1) co_return Wait::stalled;
    co_return std::get<0>(outcome) ? Wait::more : Wait::gone;
  }

  // The next body bytes, parsed into the room `lend(buffered bytes)` gives: how many, 0 at the
  // end of the body.
  template <class Lend>
  asio::awaitable<Result<std::size_t>> next_bytes(Lend& lend) {
    parser_.eager(true);
    for (;;) {
      if (parser_.is_done()) {
        complete_ = true;
        co_return std::size_t{0};
      }
      if (buffer_.size() > 0) {
        const Result<std::span<char>> room = lend(buffer_.size());
        if (!room) co_return std::unexpected(room.error());
        const auto got = fill(*room);
        if (!got) co_return std::unexpected(got.error());
        if (*got > 0) co_return *got;
        if (parser_.is_done()) continue;
      }
      // A stop does not wait for a body still to come: its request has not begun.
      if (graceful_.is_cancelled()) {
        boost::system::error_code ignored;
        connection_.socket.close(ignored);
        co_return fail("INVALID_REQUEST", 400);
      }
      // A trickle holds no read buffer while it waits.
      if (buffer_.size() == 0) buffer_.shrink_to_fit();
      connection_.awaiting_body = true;
      const auto waited = co_await wait_for_bytes();
      connection_.awaiting_body = false;
      connection_.no_deadline();
      if (waited == Wait::stalled) co_return fail("BODY_TIMEOUT", 408);
      if (waited == Wait::gone) co_return fail("INVALID_REQUEST", 400);
    }
  }

  Connection<Stream>& connection_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  const ServeOptions& options_;
  BodyMemory& memory_;
  const BodyMemory::Peer& peer_;
  const CancellationToken graceful_;
  std::function<void(std::uint64_t, beast::string_view, boost::system::error_code&)> check_chunk_ =
      [this](std::uint64_t size, beast::string_view, boost::system::error_code& e) {
        check_chunk(size, e);
      };
  std::function<Result<std::span<char>>(std::size_t)> lend_scratch_ = [this](std::size_t) {
    return Result<std::span<char>>(std::span<char>(scratch_.get(), kReadSize));
  };
  std::optional<BodyBuffer> kept_;
  std::unique_ptr<char[]> scratch_;
  std::uint64_t limit_ = 0;
  std::uint64_t announced_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t piece_charge_ = 0;
  // When the body falls behind its pace unless more arrives.
  Clock::time_point pace_due_ = Clock::time_point::max();
  bool complete_ = false;
  bool started_ = false;
  bool paced_ = false;
  bool piecewise_ = false;
  bool expects_continue_ = false;
};

// Watches the socket while a request is answered, to learn that the client left. Only once
// the request is wholly off the wire and nothing else is buffered: a byte then can only be
// the peer's end of stream (or the start of its next request, after which nothing more is
// learnt and the watch goes quiet).
// Over TLS the peer's close_notify arrives as bytes too, so what arrives is read through TLS:
// the end of the stream (or a failure) means the client left; the bytes of a next request go
// to the connection's buffer, where the session finds them.
template <class Stream>
class SocketWatch final : public PeerWatch {
 public:
  SocketWatch(Stream& io, tcp::socket& socket, beast::flat_buffer& buffer,
              const WireBody<Stream>& body)
      : io_(io), socket_(socket), buffer_(buffer), body_(body) {}

  asio::awaitable<void> closed() override {
    if (body_.complete() && buffer_.size() == 0) {
      for (;;) {
        auto [error] = co_await socket_.async_wait(tcp::socket::wait_read, tuple_awaitable);
        if (error || co_await cancelled()) co_return;
        if constexpr (is_tls<Stream>) {
          if (co_await tls_left()) co_return;
          if (buffer_.size() > 0) break;  // the next request
          continue;                       // a record without data (a ticket, a key update)
        } else {
          char byte = 0;
          const auto got = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (got == 0) co_return;  // end of stream
          if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
          if (got > 0) break;  // the next request
        }
      }
    }
    asio::steady_timer never(socket_.get_executor(), Clock::time_point::max());
    co_await never.async_wait(tuple_awaitable);
  }

 private:
  // Reads what arrived through TLS into the buffer; true when the peer ended the stream or
  // the connection failed. The bytes a cancelled read still gave are kept.
  asio::awaitable<bool> tls_left() {
    std::optional<beast::flat_buffer::mutable_buffers_type> space;
    try {
      space = buffer_.prepare(kRecordSize);
    } catch (const std::exception&) {
      co_return false;
    }
    auto [error, n] = co_await io_.async_read_some(*space, tuple_awaitable);
    buffer_.commit(n);
    if (error == asio::error::operation_aborted) co_return false;
    co_return static_cast<bool>(error);
  }

  Stream& io_;
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  const WireBody<Stream>& body_;
};

}  // namespace korvel::base::http::detail::http1
