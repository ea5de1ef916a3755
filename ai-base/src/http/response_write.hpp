// Writing an answer on a connection: the handler's call, the header, the body whole or
// streamed, and the hold on the answer memory while the reader falls behind. The writes are
// templates over the stream, so that the session loop inlines them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "connection_stream.hpp"
#include "korvel/base/http/memory_pools.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/http/server.hpp"
#include "metered_socket.hpp"

namespace korvel::base::http::detail::http1 {

inline bool has_no_body(beast_http::status status) {
  const auto code = static_cast<unsigned>(status);
  return code / 100 == 1 || code == 204 || code == 304;
}

// Runs the handler; an answer 500 with the connection closing when it throws.
asio::awaitable<Response> call_handler(const Handler& handler, Request& request);

// The bytes of a response header. The serializer runs here, not inside a composed operation,
// so that what it throws stays here; none when it fails.
std::optional<std::string> header_bytes(beast_http::response<beast_http::empty_body>& header);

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

// Calls `hook` while it lives whenever the socket under a TLS stream takes less than offered.
template <class Io>
class BehindHook {
 public:
  BehindHook(Io& socket, std::function<void()> hook) : socket_(socket) {
    socket_.next_layer().when_behind(std::move(hook));
  }
  ~BehindHook() { socket_.next_layer().when_behind(nullptr); }
  BehindHook(const BehindHook&) = delete;
  BehindHook& operator=(const BehindHook&) = delete;

 private:
  Io& socket_;
};

// A plain socket's steps say by themselves when the reader falls behind.
struct NoHook {
  template <class Io, class Hook>
  NoHook(Io&, Hook&&) {}
};

// Writes `buffers` whole. Once the reader falls behind, the answer's bytes (`own` of its own
// and the shared `pieces`) wait on `writer` until the write ends, and each step the reader
// takes moves the writer back in the line; false when the write failed or the writer was cut
// to make room (its socket is closed, so a step waiting inside fails). Unless `yield` is
// false, the other connections of the loop get their turn before it returns, as after any
// write.
//
// A plain socket falls behind when the kernel takes less than it is offered. A TLS step
// takes one record whatever the reader does and waits inside until the record is out: the
// socket under it says when it took less, and the hold is taken then.
template <class Io, class Buffers>
asio::awaitable<bool> write_held(Io& socket, const Buffers& buffers, AnswerMemory::Writer& writer,
                                 std::uint64_t own, std::span<const BodyPiece> pieces = {},
                                 bool yield = true) {
  beast::buffers_suffix<Buffers> rest(buffers);
  HeldWrite held(writer);
  const std::conditional_t<is_tls<Io>, BehindHook<Io>, NoHook> hook(socket, [&] {
    if (!held.holding()) held.hold(own, pieces);
  });
  if constexpr (!is_tls<Io>) {
    // The first slice goes at once if the kernel takes it; when it takes less, or nothing,
    // the reader has fallen behind. Streams write chunk by chunk: a chunk that waits whole
    // for room is a reader behind as much as one that goes in part.
    const std::size_t asked = std::min(write_slice, beast::buffer_bytes(rest));
    boost::system::error_code error;
    std::size_t n = write_now(socket, beast::buffers_prefix(write_slice, rest), error);
    if (error == asio::error::would_block) {
      error = {};
      n = 0;
    }
    if (error) co_return false;
    rest.consume(n);
    if (beast::buffer_bytes(rest) == 0) {
      if (yield) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return true;
    }
    if (n < asked && !held.hold(own, pieces)) co_return false;
  }
  while (beast::buffer_bytes(rest) > 0) {
    // At most a slice per write: a large answer handed to the kernel in one call would keep
    // the other connections of this loop waiting while it is copied.
    const std::size_t asked = std::min(write_slice, beast::buffer_bytes(rest));
    auto [error, n] =
        co_await socket.async_write_some(beast::buffers_prefix(write_slice, rest), tuple_awaitable);
    if (error) co_return false;
    rest.consume(n);
    if (beast::buffer_bytes(rest) == 0) break;
    // All that was offered taken: the reader keeps up.
    if (!held.holding() && (is_tls<Io> || n == asked)) continue;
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
    // What the chunk's buffer really takes, and what the stream keeps ready behind it.
    const std::uint64_t own = chunk->capacity() + stream.waiting_bytes();
    const bool written =
        chunked ? co_await write_held(socket, beast_http::make_chunk(asio::buffer(*chunk)), writer,
                                      own, {}, false)
                : co_await write_held(socket, asio::buffer(*chunk), writer, own, {}, false);
    if (!written) co_return false;
    // The chunk the kernel took is let go before the other connections get their turn: a
    // reader that keeps up holds no answer memory the bound does not count while it waits.
    chunk.reset();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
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
asio::awaitable<bool> write_response(Io& socket, Response& response, unsigned version, bool head,
                                     bool& keep, AnswerMemory::Writer& writer,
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
      if (response.pieces.empty() && !response.fixed_body.empty()) {
        // Built into the program: nothing of this answer's own to hold while it is written.
        out.push_back(asio::buffer(response.fixed_body.data(), response.fixed_body.size()));
      } else if (response.pieces.empty()) {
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

}  // namespace korvel::base::http::detail::http1
