/*
 * Builds a server TLS context from a PEM chain and key held in memory. Protocol limits and
 * callbacks are set first, then the chain and the key are loaded and compared, so a caller gets
 * either a complete context or an error. The ALPN callback installed here runs later, during
 * handshakes that carry an ALPN offer.
 */
#include <openssl/ssl.h>

#include <cstring>
#include <exception>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "korvel/base/http/tls_server.hpp"

namespace korvel::base::http {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kProtocols[] = {"h2", "http/1.1"};

// Chooses among the client's offers by the server's order: "h2", then "http/1.1". Without
// either the handshake goes on without ALPN, which HTTP/1.1 clients accept.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* offered, unsigned int offered_length, void*) {
  // The server's list is the outer loop, so h2 wins even when the client names it last.
  for (const auto wanted : kProtocols) {
    for (unsigned int at = 0; at < offered_length;) {
      const unsigned int length = offered[at];
      // Each offer is a length byte followed by its name: for h2 then http/1.1, 12 bytes in all,
      // at goes 0, 3, 12. A length that runs past the end stops the scan before memcmp could read
      // beyond the list.
      if (at + 1 + length > offered_length) break;
      if (length == wanted.size() && std::memcmp(offered + at + 1, wanted.data(), length) == 0) {
        *out = offered + at + 1;
        *out_length = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Error mismatch() {
  return Error{"CERTIFICATE_KEY_MISMATCH", 400};
}

}  // namespace

Result<std::shared_ptr<TlsContext>> make_tls_server_context(std::string_view chain_pem,
                                                            std::string_view key_pem) {
  try {
    auto context = std::make_shared<TlsContext>(TlsContext::tls_server);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return fail("TLS_UNAVAILABLE");
    SSL_CTX_set_options(
        native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    // Clients are not asked for a certificate.
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_select_cb(native, &select_protocol, nullptr);
    // An encrypted key is refused instead of asking a terminal for its pass phrase.
    context->set_password_callback(
        [](std::size_t, TlsContext::password_purpose) { return std::string(); });
    boost::system::error_code error;
    context->use_certificate_chain(asio::buffer(chain_pem.data(), chain_pem.size()), error);
    if (error) return std::unexpected(mismatch());
    context->use_private_key(asio::buffer(key_pem.data(), key_pem.size()), TlsContext::pem, error);
    if (error) return std::unexpected(mismatch());
    // Chain and key can each parse and still not belong together.
    if (SSL_CTX_check_private_key(native) != 1) return std::unexpected(mismatch());
    return context;
  } catch (const std::exception&) {
    return std::unexpected(mismatch());
  }
}

}  // namespace korvel::base::http
