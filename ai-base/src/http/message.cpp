/*
 * Gives a handler its view of a request, with the body read whole or piece by piece, and builds
 * the responses it answers with. Both ways of reading share body_state_, which decides whether the
 * BodySource is asked at all. A failure is remembered and returned again by later reads of either
 * kind. A response keeps its body in one of three forms, and body_size() follows their precedence.
 */
#include "korvel/base/http/message.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace korvel::base::http {

boost::asio::awaitable<void> Request::peer_closed() const {
  if (peer_watch_ != nullptr) co_return co_await peer_watch_->closed();
  // Nothing to learn: wait until cancelled.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  std::chrono::steady_clock::time_point::max());
  // as_tuple delivers the cancellation as a value, so the wait ends by returning rather than by
  // throwing the timer's error.
  co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

Request::Request(Header header, std::optional<boost::asio::ip::address> peer, bool secure,
                 std::uint64_t body_limit, BodySource* source)
    : header_(std::move(header)),
      peer_(std::move(peer)),
      secure_(secure),
      body_limit_(body_limit),
      source_(source) {}

Request::Request(Header header, std::optional<boost::asio::ip::address> peer, bool secure,
                 std::string body)
    : header_(std::move(header)),
      peer_(std::move(peer)),
      secure_(secure),
      body_state_(BodyState::read),
      body_(std::move(body)) {}

std::string_view Request::method_text() const {
  const auto text = header_.method_string();
  return {text.data(), text.size()};
}

std::string_view Request::target() const {
  const auto text = header_.target();
  return {text.data(), text.size()};
}

std::string_view Request::path() const {
  const auto full = target();
  // Without a "?" find gives npos, and substr then returns the whole target.
  return full.substr(0, full.find('?'));
}

std::string_view Request::query() const {
  const auto full = target();
  const auto mark = full.find('?');
  // Only the first "?" splits: "/a?b=1?c" gives "b=1?c". "/a" and "/a?" both give an empty query.
  return mark == std::string_view::npos ? std::string_view() : full.substr(mark + 1);
}

bool Request::keep_alive() const {
  beast_http::token_list tokens(header_[beast_http::field::connection]);
  // HTTP/1.1 (version 11) keeps the connection unless told to close; older versions close it
  // unless asked to keep it.
  if (header_.version() >= 11) return !tokens.exists("close");
  return tokens.exists("keep-alive");
}

boost::asio::awaitable<Result<void>> Request::read_body() {
  if (body_state_ == BodyState::read) co_return Result<void>();
  if (body_state_ == BodyState::failed) co_return std::unexpected(body_error_);
  // Once reading by pieces has begun, the bytes handed out are not kept here, so the whole body
  // can no longer be given.
  if (body_state_ != BodyState::unread) co_return fail("INVALID_REQUEST", 400);
  if (source_ == nullptr) {
    body_state_ = BodyState::read;
    co_return Result<void>();
  }
  // The body_limit_ is enforced by the source; a body passed to the constructor is already in
  // state read and is not measured against it.
  auto bytes = co_await source_->read_all(body_limit_);
  if (!bytes) {
    body_state_ = BodyState::failed;
    body_error_ = bytes.error();
    co_return std::unexpected(body_error_);
  }
  body_ = std::move(*bytes);
  body_state_ = BodyState::read;
  co_return Result<void>();
}

boost::asio::awaitable<Result<std::optional<std::string_view>>> Request::read_body_piece() {
  using Piece = std::optional<std::string_view>;
  switch (body_state_) {
    case BodyState::failed:
      co_return std::unexpected(body_error_);
    case BodyState::streamed:
      co_return Piece();
    case BodyState::read:
      // A body already held whole is handed out as one piece, a view into body_ that needs the
      // request to stay alive. The next call finds the state streamed and reports the end.
      body_state_ = BodyState::streamed;
      co_return body_.empty() ? Piece() : Piece(body_);
    case BodyState::unread:
      if (source_ == nullptr) {
        body_state_ = BodyState::streamed;
        co_return Piece();
      }
      // Set before the source is awaited, so a later read_body() is refused even if this first
      // piece is also the last.
      body_state_ = BodyState::streaming;
      break;
    case BodyState::streaming:
      break;
  }
  auto piece = co_await source_->read_piece(body_limit_);
  if (!piece) {
    body_state_ = BodyState::failed;
    body_error_ = piece.error();
    co_return std::unexpected(body_error_);
  }
  // An empty optional marks the end; later calls answer from the state without asking the source
  // again.
  if (!*piece) body_state_ = BodyState::streamed;
  co_return *piece;
}

Response::Response(beast_http::status status_code, std::string text, std::string_view content_type)
    : status(status_code), body(std::move(text)) {
  if (!content_type.empty())
    headers.set(beast_http::field::content_type,
                boost::beast::string_view(content_type.data(), content_type.size()));
}

Response Response::of_pieces(beast_http::status status_code, std::vector<BodyPiece> pieces,
                             std::string_view content_type) {
  Response response(status_code, {}, content_type);
  response.pieces = std::move(pieces);
  return response;
}

Response Response::of_fixed(beast_http::status status_code, std::string_view bytes,
                            std::string_view content_type) {
  Response response(status_code, {}, content_type);
  response.fixed_body = bytes;
  return response;
}

std::uint64_t Response::body_size() const {
  // Pieces take precedence over fixed_body, and fixed_body over body, so a form that is set hides
  // those after it.
  if (pieces.empty()) return fixed_body.empty() ? body.size() : fixed_body.size();
  std::uint64_t size = 0;
  for (const auto& piece : pieces)
    size += piece->size();
  return size;
}

}  // namespace korvel::base::http
