// The outbound HTTP/1.1 client shared by everything that talks to other servers: the engine
// processes, the catalog service, ACME, DNS providers.
//
// One `Client` is built at start-up and shared by reference (std::shared_ptr); any number
// of tasks on any threads may send requests through it at once. Each request runs its steps
// on its own strand, over a connection of its own: a new one, or, for a request that asks
// for it, an idle one kept from an earlier answer to the same scheme, host and port. An https
// connection is kept whole, socket and TLS session, and reused only for the host name its
// certificate was checked for; a new connection gets the full checks. The client keeps at
// most two idle connections per scheme, host and port, none for longer than the idle limit,
// and closes them when it is destroyed. On a connection that may be kept, the client ACKs
// what arrives at once: a server that writes an answer's head and its body apart, with
// Nagle's algorithm on, would otherwise wait for our delayed ACK (40 ms) before sending the
// body, on every request after the first. An address in the URL is connected to
// without a look-up; names are resolved. The client follows no redirect (a 3xx comes back
// as it is), sends no user agent, gives up connecting after the connect limit, and checks
// server certificates against the trust the options choose and the URL's host name. Each request
// sets its own deadline for the whole exchange, from the start until the last body byte,
// and its own body limit, counted on the bytes as they arrive. Requests go direct unless
// the options name proxies (korvel/base/http/proxy.hpp); the way through a proxy counts as
// connecting.
//
// Error codes (status 0; callers turn them into their own outcome). None of them carries the
// URL, a header or a body:
//   "CLIENT_UNAVAILABLE"   the TLS context or its trusted roots could not be built (create)
//   "INVALID_URL"          the URL does not parse, is not http or https, has no host, or
//                          carries a user name or password
//   "INVALID_REQUEST"      a header name or value that cannot go on the wire
//   "RESOLVE_FAILED"       the host name did not resolve
//   "CONNECT_FAILED"       no address accepted the connection
//   "CONNECT_TIMEOUT"      the connect limit passed before a connection was made
//   "PROXY_FAILED"         the request's proxy is named in a form not taken, or it refused
//                          (407 included) or broke off the way to the server
//   "TLS_FAILED"           the TLS handshake failed, the certificate was refused included
//   "REQUEST_TIMEOUT"      the request's deadline passed
//   "CONNECTION_FAILED"    sending or receiving failed, or the peer closed too early
//   "INVALID_RESPONSE"     the answer is not well-formed HTTP/1.x
//   "RESPONSE_TOO_LARGE"   more body bytes arrived than the request's body limit
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/proxy.hpp"

namespace korvel::base::http {

namespace detail {
class ClientContext;
class ClientExchange;
}  // namespace detail

// How long a kept connection may stay idle and still be reused. Servers close idle
// connections after a few seconds; a request sent just as they do would be lost.
inline constexpr std::chrono::seconds kClientIdleLimit{1};

// Which roots server certificates are checked against: the system's trust store, or exactly
// the built-in roots (korvel/base/crypto/trust_anchors.hpp, with a test build's anchors
// file), for a caller whose trust must not depend on the machine's configuration.
enum class ClientTrust { system_store, built_in };

struct ClientOptions {
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  ClientTrust trust = ClientTrust::system_store;
  // A kept connection idle for longer is closed rather than reused.
  std::chrono::steady_clock::duration idle_limit = kClientIdleLimit;
  // PEM certificates trusted besides those of `trust` (tests use their own CA).
  std::optional<std::string> extra_ca_pem;
  // None by default: everything goes direct.
  ProxySettings proxies;
};

struct ClientRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  // An absolute http or https URL; the fragment is not sent.
  std::string url;
  // Sent as they are; the client sets Host, and Content-Length when there is a body.
  boost::beast::http::fields headers;
  std::optional<std::string> body;
  // The whole exchange, counted from the call; none for no deadline.
  std::optional<std::chrono::steady_clock::duration> timeout;
  // The most body bytes accepted; none for no limit.
  std::optional<std::uint64_t> body_limit;
  // Connects to this address (at the URL's port) instead of looking the host up, and goes
  // direct whatever the proxies say; the URL's host still names the server in Host, the
  // TLS server name and the certificate check. For a caller that knows where the server
  // of a name runs (the local server under its public domain).
  std::optional<boost::asio::ip::address> connect_address;
  // The request may go over a kept idle connection to the same scheme, host and port, and
  // its connection is kept once the answer's body has been read to its end and both sides
  // allow another request on it. An answer left unread, a failure or a HEAD request closes
  // it as usual. When a kept connection turns out closed before any of the answer came (its
  // end, with or without a TLS close_notify, or a reset), the request goes once more over a
  // new one if the server cannot have taken it: the connection was reset, or the method may
  // be applied twice (GET, HEAD, PUT, DELETE, OPTIONS, TRACE).
  bool reuse_connection = false;
  // Answer header fields (names compared without case) that are left out of the answer when
  // their value holds a control byte (below 0x20 other than a tab, or 0x7F), instead of the
  // whole answer failing with INVALID_RESPONSE: for a caller that has a rule for an unusable
  // value of such a field. Everything else of the answer is read as strictly as ever, a line
  // break inside a field included.
  std::vector<std::string> droppable_fields;
};

struct ClientResponse {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
};

// An answer whose head has arrived and whose body is read on demand. Owned by one task; not
// thread-safe. Dropping it closes the connection, unless it was kept at the body's end.
class ClientStream {
 public:
  explicit ClientStream(std::shared_ptr<detail::ClientExchange> exchange);
  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();

  unsigned status() const;
  const boost::beast::http::fields& headers() const;

  // The next piece of the body as it arrived; none at its end. The request's deadline and
  // body limit hold across the calls. After a failure every later call gives it again.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();

  // Until the next call of `next`, the connection does not wake its thread at each small
  // arrival of the body (the kernel reports it readable only once much is waiting, or at its
  // end): for a caller that pauses before its next read to take what arrived meanwhile in one
  // go. `next` lifts it first and reads whatever has arrived. Only between calls of `next`.
  void hold_wakeups();

 private:
  std::shared_ptr<detail::ClientExchange> exchange_;
};

class Client {
 public:
  // Fails with CLIENT_UNAVAILABLE when the TLS context or the extra CA cannot be loaded.
  static Result<std::shared_ptr<Client>> create(ClientOptions options = {});

  explicit Client(std::shared_ptr<detail::ClientContext> context);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends the request and reads the whole answer within the body limit.
  boost::asio::awaitable<Result<ClientResponse>> request(ClientRequest request) const;

  // Sends the request and gives the answer once its head has arrived.
  boost::asio::awaitable<Result<ClientStream>> stream(ClientRequest request) const;

 private:
  std::shared_ptr<detail::ClientContext> context_;
};

}  // namespace korvel::base::http
