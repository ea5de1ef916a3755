// Serving HTTPS: the TLS server configuration made from a PEM certificate chain and key, a
// holder through which a running listener's configuration is replaced, and the loop that
// serves one listening socket over TLS.
//
// `serve_tls_loop` is `serve_loop` with a TLS handshake in front of each connection (HTTP/2
// when ALPN chose "h2" and the client sends its preface): the same
// deadlines, descriptor reserve, body-memory bound and shutdown rules hold, and every
// request it hands to the handler says `secure()`. Each accepted connection takes the
// configuration the holder has at that moment, so a replacement changes the certificate of
// later handshakes only: no socket and no open connection is touched.
//
// Threads: a `TlsContextHolder` may be read and replaced from any thread at once; a context,
// once made, is only read.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/http/server.hpp"

namespace korvel::base::http {

using TlsContext = boost::asio::ssl::context;

// A server configuration: TLS 1.2 and 1.3 with the library's default ciphers, no client
// certificates, no renegotiation, ALPN "h2" or else "http/1.1" when the client offers it. The chain
// is the leaf first, then its intermediates; other PEM blocks are skipped. Blocking (key parsing).
// "CERTIFICATE_KEY_MISMATCH" 400 when the chain or the key cannot be read (an encrypted key
// included) or the key is not the leaf's. No text of the key reaches an error.
Result<std::shared_ptr<TlsContext>> make_tls_server_context(std::string_view chain_pem,
                                                            std::string_view key_pem);

class TlsContextHolder {
 public:
  explicit TlsContextHolder(std::shared_ptr<TlsContext> context) : context_(std::move(context)) {}

  std::shared_ptr<TlsContext> current() const { return context_.load(); }
  void replace(std::shared_ptr<TlsContext> context) { context_.store(std::move(context)); }

 private:
  std::atomic<std::shared_ptr<TlsContext>> context_;
};

// Serves `acceptor` over TLS until a shutdown is asked for on `handle` and every connection
// is gone; as `serve_loop`.
boost::asio::awaitable<Result<void>> serve_tls_loop(
    boost::asio::ip::tcp::acceptor acceptor, Handler handler,
    std::shared_ptr<ListenerHandle> handle, std::shared_ptr<const TlsContextHolder> contexts,
    ServeOptions options = serve_options_from_environment());

}  // namespace korvel::base::http
