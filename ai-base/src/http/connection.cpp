#include "connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "connection_table.hpp"
#include "korvel/base/http/error_body.hpp"

namespace korvel::base::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// The body parts of a request pass through a buffer the connection lends, so that no body
// is held by the parser and none is reserved from its announced length.
using RequestParser = beast_http::request_parser<beast_http::buffer_body>;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using TlsStream = beast::ssl_stream<tcp::socket>;
template <class Stream>
inline constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

// How long a closing connection keeps reading what the peer still sends, so that the peer
// reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kReadSize = 65536;
// The most plaintext one TLS record carries.
constexpr std::size_t kRecordSize = 16384;
constexpr std::size_t kHeaderLimit = 8192;
// The most bytes of a body the parser may need at once before it can go on: a chunk-size
// line with its extensions, or the trailer.
constexpr std::size_t kPendingLimit = 8192;

Error invalid_request() {
  return Error{"INVALID_REQUEST", 400};
}

// A connection's socket and its deadline. Everything but evict() runs on the socket's strand.
// `Stream` is the plain socket or a TLS stream over it; `socket` is the socket underneath,
// which the deadlines and stops close.
template <class Stream>
class Connection final : public Evictable,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  explicit Connection(Args&&... args)
      : io(std::forward<Args>(args)...),
        socket(beast::get_lowest_layer(io)),
        deadline(socket.get_executor(), Clock::time_point::max()) {}

  void evict() override {
    asio::post(socket.get_executor(), [weak = this->weak_from_this()] {
      if (const auto self = weak.lock()) self->deadline.expires_at(Clock::now());
    });
  }

  // Closes the socket on its strand: what it is writing fails (an answer cut to make room).
  void cut() {
    asio::post(socket.get_executor(), [weak = this->weak_from_this()] {
      if (const auto self = weak.lock()) {
        boost::system::error_code ignored;
        self->socket.close(ignored);
      }
    });
  }

  void expire_at(Clock::time_point when) { deadline.expires_at(when); }
  void expire_after(Clock::duration after) { deadline.expires_after(after); }
  void no_deadline() { deadline.expires_at(Clock::time_point::max()); }

  Stream io;
  tcp::socket& socket;
  // When it passes, the watchdog closes the socket.
  asio::steady_timer deadline;
  // No request in progress: waiting for (the rest of) a request header.
  bool waiting = true;
  // Waiting for bytes of a request body.
  bool awaiting_body = false;
};

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Reads more bytes into `buffer`; false at end of stream, on error and once the socket is
// closed. With nothing buffered it first waits until the socket is readable, so that a
// connection waiting for its next request holds no read buffer.
// Over TLS the wait is skipped: bytes may already be decrypted or buffered above the socket,
// and one read gives at most one record, so the buffer is a record's size.
template <class Io>
asio::awaitable<bool> read_more(Io& socket, beast::flat_buffer& buffer) {
  constexpr bool plain = std::is_same_v<Io, tcp::socket>;
  if constexpr (plain) {
    if (buffer.size() == 0) {
      auto [error] = co_await socket.async_wait(tcp::socket::wait_read, tuple_awaitable);
      if (error) co_return false;
    }
  }
  std::optional<beast::flat_buffer::mutable_buffers_type> space;
  try {
    space = buffer.prepare(plain ? kReadSize : kRecordSize);
  } catch (const std::exception&) {
    co_return false;
  }
  auto [error, n] = co_await socket.async_read_some(*space, tuple_awaitable);
  if (error) co_return false;
  buffer.commit(n);
  co_return true;
}

// Feeds the buffered bytes to the parser, at most `most` of them, and drops those it used.
// The parser may throw (a field past what its container holds, memory): the exception ends
// here as an error.
std::size_t put(RequestParser& parser, beast::flat_buffer& buffer, boost::system::error_code& error,
                std::size_t most = SIZE_MAX) {
  try {
    const auto bytes = buffer.data();
    const auto used = parser.put(asio::buffer(bytes.data(), std::min(bytes.size(), most)), error);
    buffer.consume(used);
    return used;
  } catch (const std::exception&) {
    error = beast_http::error::bad_value;
    return 0;
  }
}

// Whether a line the parser waits for already holds a line feed without its carriage return:
// such a line never ends as HTTP/1.1 needs, so waiting for more of it is pointless.
bool bare_line_feed(std::string_view pending) {
  for (std::size_t at = pending.find('\n'); at != std::string_view::npos;
       at = pending.find('\n', at + 1)) {
    if (at == 0 || pending[at - 1] != '\r') return true;
  }
  return false;
}

// A request body's buffer, grown as bytes arrive and charged to the body memory as it grows:
// each buffer while it exists, the smaller one until its bytes have moved. A body with a
// length doubles its buffer up to a quarter of that length and then takes the whole length,
// so the copy made on the way is at most a quarter; a chunked one doubles up to the limit.
class BodyBuffer {
 public:
  BodyBuffer(BodyMemory& memory, const BodyMemory::Peer& peer, std::optional<std::uint64_t> length,
             std::uint64_t limit)
      : memory_(memory), peer_(peer), length_(length), most_(length ? *length : limit) {}
  ~BodyBuffer() {
    // Freed before its charge is given back, which may start a trim of the heap.
    std::string().swap(text_);
    memory_.release(peer_, charged_);
  }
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

  Result<void> grow(std::uint64_t needed) {
    std::uint64_t next = std::max<std::uint64_t>({capacity_ * 2, needed, kFirstBuffer});
    if (length_ && next > *length_ / 4) next = *length_;
    next = std::min(next, most_);
    if (!memory_.try_acquire(peer_, next)) return fail("SERVER_BUSY", 503);
    try {
      std::string bigger;
      bigger.reserve(static_cast<std::size_t>(next));
      bigger.append(text_.data(), used_);
      bigger.resize(static_cast<std::size_t>(next));
      text_.swap(bigger);
    } catch (const std::exception&) {
      memory_.release(peer_, next);
      return fail("SERVER_BUSY", 503);
    }
    // The smaller buffer is gone.
    memory_.release(peer_, capacity_);
    charged_ = next;
    capacity_ = next;
    return {};
  }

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
    began_ = Clock::now();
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
    began_ = Clock::now();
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
    return std::min(stalled, options_.body_pace.deadline(began_, received_));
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
      connection_.expire_at(deadline());
      connection_.awaiting_body = true;
      const bool more = co_await read_more(connection_.io, buffer_);
      connection_.awaiting_body = false;
      connection_.no_deadline();
      if (!more) co_return fail("INVALID_REQUEST", 400);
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
  Clock::time_point began_;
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

bool has_no_body(beast_http::status status) {
  const auto code = static_cast<unsigned>(status);
  return code / 100 == 1 || code == 204 || code == 304;
}

asio::awaitable<Response> call_handler(const Handler& handler, Request& request) {
  std::exception_ptr failure;
  try {
    co_return co_await handler(request);
  } catch (...) {
    failure = std::current_exception();
  }
  // A shutdown cancelling the handler ends the connection, not with an answer.
  if (co_await cancelled()) std::rethrow_exception(failure);
  Response response(beast_http::status::internal_server_error);
  response.headers.set(beast_http::field::connection, "close");
  co_return response;
}

// The bytes of a response header. The serializer runs here, not inside a composed operation,
// so that what it throws stays here; none when it fails.
std::optional<std::string> header_bytes(beast_http::response<beast_http::empty_body>& header) {
  beast_http::response_serializer<beast_http::empty_body> serializer(header);
  serializer.split(true);
  std::string bytes;
  try {
    while (!serializer.is_header_done()) {
      boost::system::error_code error;
      std::size_t size = 0;
      serializer.next(error, [&](boost::system::error_code&, const auto& buffers) {
        for (const asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
          bytes.append(static_cast<const char*>(piece.data()), piece.size());
          size += piece.size();
        }
      });
      if (error) return std::nullopt;
      serializer.consume(size);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return bytes;
}

// Releases a writer's hold however its write ends.
class HeldWrite {
 public:
  explicit HeldWrite(AnswerMemory::Writer& writer) : writer_(writer) {}
  ~HeldWrite() {
    if (holding_) writer_.release();
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

  // The reader has fallen behind: false when the writer was cut to make room.
  bool hold(std::uint64_t own, std::span<const BodyPiece> pieces) {
    holding_ = true;
    return writer_.hold(own, pieces);
  }
  bool holding() const { return holding_; }
  void taken() { writer_.taken(); }

 private:
  AnswerMemory::Writer& writer_;
  bool holding_ = false;
};

constexpr std::size_t write_slice = 256 * 1024;

// Writes `buffers` whole. Once the reader falls behind, the answer's bytes (`own` of its own
// and the shared `pieces`) wait on `writer` until the write ends, and each step the reader
// takes moves the writer back in the line; false when the write failed or the writer was cut
// to make room.
template <class Io, class Buffers>
asio::awaitable<bool> write_held(Io& socket, const Buffers& buffers,
                                 AnswerMemory::Writer& writer, std::uint64_t own,
                                 std::span<const BodyPiece> pieces = {}) {
  beast::buffers_suffix<Buffers> rest(buffers);
  HeldWrite held(writer);
  while (beast::buffer_bytes(rest) > 0) {
    // At most a slice per write: a large answer handed to the kernel in one call would keep
    // the other connections of this loop waiting while it is copied.
    const std::size_t asked = std::min(write_slice, beast::buffer_bytes(rest));
    auto [error, n] =
        co_await socket.async_write_some(beast::buffers_prefix(write_slice, rest), tuple_awaitable);
    if (error) co_return false;
    rest.consume(n);
    if (beast::buffer_bytes(rest) == 0) break;
    // A whole slice taken: the reader keeps up.
    if (n == asked && !held.holding()) continue;
    if (!held.holding()) {
      if (!held.hold(own, pieces)) co_return false;
    } else if (n > 0) {
      held.taken();
    }
  }
  co_return true;
}

// Writes the chunks of a streamed body until it ends; false when it was cut short.
template <class Io>
asio::awaitable<bool> write_stream(Io& socket, StreamBody& stream, bool chunked,
                                   AnswerMemory::Writer& writer) {
  for (;;) {
    std::optional<std::string> chunk;
    std::exception_ptr failure;
    try {
      chunk = co_await stream.next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (co_await cancelled()) std::rethrow_exception(failure);
      co_return false;  // cut short: the peer sees no last chunk
    }
    if (!chunk) co_return true;
    if (chunk->empty()) continue;  // an empty chunk would end the body
    const bool written =
        chunked ? co_await write_held(socket, beast_http::make_chunk(asio::buffer(*chunk)), writer,
                                      chunk->size())
                : co_await write_held(socket, asio::buffer(*chunk), writer, chunk->size());
    if (!written) co_return false;
  }
}

// Writes the stream, or stops it as soon as `watch` learns the client left.
template <class Io>
asio::awaitable<bool> write_watched_stream(Io& socket, StreamBody& stream, bool chunked,
                                           AnswerMemory::Writer& writer, PeerWatch* watch) {
  if (watch == nullptr) co_return co_await write_stream(socket, stream, chunked, writer);
  auto outcome = co_await (write_stream(socket, stream, chunked, writer) || watch->closed());
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

// Writes `response`; false when the connection cannot go on (write failed, stream failed or
// was sent without a length, or the answer was cut to make room for others). `keep` is the
// keep-alive wish, lowered when it cannot hold.
template <class Io>
asio::awaitable<bool> write_response(Io& socket, Response& response, unsigned version,
                                     bool head, bool& keep, AnswerMemory::Writer& writer,
                                     PeerWatch* watch = nullptr) {
  beast_http::response<beast_http::empty_body> header;
  static_cast<beast_http::fields&>(header) = std::move(response.headers);
  header.result(response.status);
  header.version(version >= 11 ? 11 : 10);
  const bool no_body = has_no_body(response.status);
  const bool streamed = response.stream != nullptr && !no_body;
  if (no_body) {
    header.erase(beast_http::field::content_length);
    header.erase(beast_http::field::transfer_encoding);
  } else if (!streamed) {
    header.content_length(response.body_size());
  } else if (version >= 11) {
    header.chunked(true);
  } else {
    // No chunked encoding before HTTP/1.1: the end of the connection ends the body.
    header.erase(beast_http::field::content_length);
    keep = false;
  }
  header.keep_alive(keep);
  const auto bytes = header_bytes(header);
  if (!bytes) co_return false;

  if (!streamed) {
    // Header and body in one write; shared pieces are sent from where they are.
    std::vector<asio::const_buffer> out{asio::buffer(*bytes)};
    std::uint64_t own = bytes->size();
    if (!head && !no_body) {
      if (response.pieces.empty()) {
        out.push_back(asio::buffer(response.body));
        own += response.body.size();
      }
      for (const auto& piece : response.pieces)
        out.push_back(asio::buffer(*piece));
    }
    const std::span<const BodyPiece> pieces = head || no_body
                                                  ? std::span<const BodyPiece>()
                                                  : std::span<const BodyPiece>(response.pieces);
    co_return co_await write_held(socket, out, writer, own, pieces);
  }
  if (!co_await write_held(socket, asio::buffer(*bytes), writer, bytes->size())) co_return false;
  if (head) co_return true;

  const bool chunked = version >= 11;
  if (!co_await write_watched_stream(socket, *response.stream, chunked, writer, watch))
    co_return false;
  if (!chunked) co_return false;
  auto [error, n] =
      co_await asio::async_write(socket, beast_http::make_chunk_last(), tuple_awaitable);
  co_return !error;
}

// Ends the sending side, then reads and drops what the peer still sends for a short while.
asio::awaitable<void> linger_close(tcp::socket& socket);

// Ends the sending side: a FIN.
asio::awaitable<void> close_sending(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

// Sends close_notify and waits for the peer's, at most the linger time.
asio::awaitable<void> tls_shutdown(TlsStream& stream) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  auto shut = stream.async_shutdown(tuple_awaitable);
  auto expiry = timer.async_wait(tuple_awaitable);
  co_await (std::move(shut) || std::move(expiry));
}

asio::awaitable<void> close_sending(TlsStream& stream) {
  co_await tls_shutdown(stream);
  co_await close_sending(stream.next_layer());
}

// The TLS close first, then what a plain socket does: the peer may still be sending.
asio::awaitable<void> linger_close(TlsStream& stream) {
  co_await tls_shutdown(stream);
  co_await linger_close(stream.next_layer());
}

asio::awaitable<void> linger_close(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  std::string sink(kReadSize, '\0');
  for (;;) {
    auto read = socket.async_read_some(asio::buffer(sink), tuple_awaitable);
    auto expiry = timer.async_wait(tuple_awaitable);
    auto outcome = co_await (std::move(read) || std::move(expiry));
    if (outcome.index() == 1) co_return;
    if (std::get<0>(std::get<0>(outcome))) co_return;
  }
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
};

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
    if (!co_await read_more(connection.io, buffer)) co_return HeaderRead{};
  }
}

template <class Stream>
asio::awaitable<void> run_session(Session<Stream> session) {
  auto& connection = session.connection;
  auto& socket = connection.io;
  const auto graceful = ListenerAccess::graceful(session.handle);
  beast::flat_buffer buffer;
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
// meanwhile it counts as waiting, so a stop or the descriptor reserve may close it.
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
  co_await run_session(std::move(session));
}

template <class Stream>
asio::awaitable<void> serve_stream(std::shared_ptr<Connection<Stream>> connection,
                                   std::optional<asio::ip::address> peer,
                                   std::shared_ptr<const Handler> handler,
                                   std::shared_ptr<ListenerHandle> handle, ServeOptions options,
                                   Clock::time_point started) {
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
