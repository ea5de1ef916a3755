// The request and response of the HTTP server core.
//
// A `Request` is made by the connection once the request header has arrived; the body stays
// on the wire until a handler calls `read_body()`, so that an outer layer can refuse a
// request before its body is read. The connection owns the request and the body source and
// keeps both alive until the handler has answered. A `Response` is what a handler returns:
// a status, header fields and either a whole body (its own text, or pieces it shares with
// other answers) or a streamed one that the connection pulls chunk by chunk. Neither type is
// thread-safe: a request is used by the one connection task that serves it.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "korvel/base/error.hpp"

namespace korvel::base::http {

namespace beast_http = boost::beast::http;

// The request body limit unless a server sets another one.
inline constexpr std::uint64_t kDefaultBodyLimit = 33554432;

// Where a request body comes from: the connection, which reads it from the wire.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body, at most `limit` bytes: Error{"BODY_TOO_LARGE", 413} past it,
  // Error{"SERVER_BUSY", 503} when the server holds too many body bytes to keep it,
  // Error{"INVALID_REQUEST", 400} when the body is malformed, stalls or the peer is gone.
  virtual boost::asio::awaitable<Result<std::string>> read_all(std::uint64_t limit) = 0;
  // Reads the body a piece at a time instead: the next bytes (valid until the next call), none
  // at its end. The same limit and errors as read_all, but only one read buffer is held (and
  // charged to the body memory) whatever the body's length, and a stall is
  // Error{"BODY_TIMEOUT", 408} with the connection still open for the answer. A body is read
  // one way or the other, never both.
  virtual boost::asio::awaitable<Result<std::optional<std::string_view>>> read_piece(
      std::uint64_t limit) = 0;
};

// What tells the handler of a request that its client has left: `closed` completes once the
// peer has closed its end of the connection (or the connection failed) while the request is
// being answered. It never completes while the peer is only quiet, nor once the peer has sent
// more bytes (a pipelined request: nothing more can be learnt then). It honours asio
// per-operation cancellation. Lent by the connection for the time of one request.
class PeerWatch {
 public:
  virtual ~PeerWatch() = default;
  virtual boost::asio::awaitable<void> closed() = 0;
};

class Request {
 public:
  using Header = beast_http::request_header<>;
  using Params = std::map<std::string, std::string, std::less<>>;

  // A request whose body is read from `source` (not owned; may be null for no body).
  Request(Header header, std::optional<boost::asio::ip::address> peer, bool secure,
          std::uint64_t body_limit, BodySource* source);
  // A request whose body is already known.
  Request(Header header, std::optional<boost::asio::ip::address> peer, bool secure,
          std::string body);

  beast_http::verb method() const { return header_.method(); }
  std::string_view method_text() const;
  std::string_view target() const;
  // The target up to the first '?', and what follows it (empty when there is none).
  std::string_view path() const;
  std::string_view query() const;
  unsigned version() const { return header_.version(); }
  const Header& header() const { return header_; }
  Header& header() { return header_; }
  // Whether the client asks to keep the connection open (HTTP/1.1 unless "close").
  bool keep_alive() const;

  // The peer's address, none when it could not be learnt at accept.
  const std::optional<boost::asio::ip::address>& peer() const { return peer_; }
  // True when the request came over TLS.
  bool secure() const { return secure_; }
  // The `:authority` of an HTTP/2 request, when it carries a non-empty one; none over
  // HTTP/1.1. It is not folded into `host` here: the server's front decides how the two agree.
  const std::optional<std::string>& authority() const { return authority_; }
  void set_authority(std::string authority) { authority_ = std::move(authority); }

  // Route parameters, percent-decoded, filled by the router.
  Params& params() { return params_; }
  const Params& params() const { return params_; }

  // A value an outer layer hands to the handlers behind it (the server's caller identity).
  std::any& extension() { return extension_; }
  const std::any& extension() const { return extension_; }

  // Completes once the client has left (see PeerWatch); never for a request without a watch.
  // For a handler that only waits: race it against the wait to stop working for nobody.
  boost::asio::awaitable<void> peer_closed() const;
  void set_peer_watch(PeerWatch* watch) { peer_watch_ = watch; }

  std::uint64_t body_limit() const { return body_limit_; }
  // The router sets its route's limit before the handler runs; a read started before keeps
  // the limit it began with.
  void set_body_limit(std::uint64_t limit) { body_limit_ = limit; }
  // Reads the whole body within the limit; later calls give the first outcome again.
  boost::asio::awaitable<Result<void>> read_body();
  // The body after a successful read_body (empty before).
  const std::string& body() const { return body_; }
  // Reads the body piece by piece instead, for bodies too large to hold: the next bytes (valid
  // until the next call), none at its end; an error ends the reading for good. A body already
  // known comes as one piece. After it, read_body fails with Error{"INVALID_REQUEST", 400}.
  boost::asio::awaitable<Result<std::optional<std::string_view>>> read_body_piece();

 private:
  enum class BodyState { unread, read, streaming, streamed, failed };

  Header header_;
  std::optional<boost::asio::ip::address> peer_;
  bool secure_ = false;
  std::optional<std::string> authority_;
  std::uint64_t body_limit_ = kDefaultBodyLimit;
  BodySource* source_ = nullptr;
  BodyState body_state_ = BodyState::unread;
  Error body_error_;
  std::string body_;
  Params params_;
  std::any extension_;
  PeerWatch* peer_watch_ = nullptr;
};

// A body sent as it is produced (server-sent events): the connection writes each chunk as it
// comes, with chunked transfer encoding, until next() gives none. Waits inside next() must
// honour asio per-operation cancellation: a shutdown cuts the stream that way.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // The bytes it keeps ready beyond the chunk being written, counted with the answer while
  // its reader falls behind.
  virtual std::uint64_t waiting_bytes() const { return 0; }
};

// An immutable piece of answer bodies, shared by every answer that sends it (a result
// serialised once for all its readers): a connection sends it without a copy of its own.
using BodyPiece = std::shared_ptr<const std::string>;

struct Response {
  Response() = default;
  Response(beast_http::status status, std::string body = {}, std::string_view content_type = {});
  // An answer whose body is `pieces`, sent in order; `body` stays empty.
  static Response of_pieces(beast_http::status status, std::vector<BodyPiece> pieces,
                            std::string_view content_type = {});

  // An answer whose body is `bytes`, which must outlive every answer (see `fixed_body`).
  static Response of_fixed(beast_http::status status, std::string_view bytes,
                           std::string_view content_type = {});

  // The length of the whole body: `body`, `fixed_body`, or the sum of the pieces.
  std::uint64_t body_size() const;

  beast_http::status status = beast_http::status::ok;
  beast_http::fields headers;
  // The whole body, sent with its content-length; ignored when `stream` is set.
  std::string body;
  // The whole body as shared pieces instead, sent in order with the sum of their sizes as
  // content-length; when not empty, `body` is not sent. No piece may be null.
  std::vector<BodyPiece> pieces;
  // The whole body as bytes that outlive every answer (files built into the program), sent
  // from where they lie without a copy; when not empty, `body` is not sent. Ignored when
  // `pieces` is set.
  std::string_view fixed_body;
  std::unique_ptr<StreamBody> stream;
};

// What serves a request. The connection keeps the request alive until the answer is back.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace korvel::base::http
