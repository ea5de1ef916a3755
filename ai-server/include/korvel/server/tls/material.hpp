// The certificate material before it is served: reading the operator's files with a size cap,
// building the `Material` of mode "external", proving that a chain is publicly trusted for the
// configured domain (and learning its validity), the fingerprint that tells one material from
// another, and binding the HTTPS sockets.
//
// No function changes stored state or logs anything; no error carries file contents or key
// text. Stateless; any thread (they block on files, sockets and certificate checks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvel/base/crypto/trust_anchors.hpp"
#include "korvel/base/error.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/tls/config.hpp"
#include "korvel/server/tls/state.hpp"

namespace korvel::server::tls {

// The largest TLS file read; one of exactly this size passes.
inline constexpr std::uint64_t tls_file_limit = 1048576;

// The bytes of the file at `path`, following links. "TLS_FILE_UNAVAILABLE" 400 when the path
// holds a NUL byte, cannot be opened or is not a regular file (a FIFO is opened without
// waiting and refused); "TLS_FILE_TOO_LARGE" 400 past 1 MiB; the storage errors when its
// status or bytes cannot be read.
base::Result<std::string> read_tls_file(std::string_view path);

// Certificate (then one line feed and the chain, when named) and key of an "external"
// configuration. "TLS_CONFIGURATION_REQUIRED" 400 for a missing certificate path, or a missing
// key path once the certificate and chain were read; the errors of read_tls_file;
// "INVALID_CERTIFICATE" 400 for a certificate that is not UTF-8, then "TLS_KEY_INVALID" 400
// for such a key. Nothing is parsed.
base::Result<Material> load_external_certificate(const TlsConfig& config);

// The leaf's validity in Unix seconds, each clamped at 0.
struct Validity {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  friend bool operator==(const Validity&, const Validity&) = default;
};

// Verifies the PEM chain (leaf first; blocks of other labels skipped) as a TLS server
// certificate for `domain` at the current time against `anchors` alone: chain, signatures,
// validity, server-authentication use and the subject alternative names (one-label
// wildcards; never the common name). "INVALID_CERTIFICATE" 400 for a malformed or missing
// certificate block or no anchors, "INVALID_DOMAIN" 400 for a domain that is no DNS name or
// IP address, "CERTIFICATE_NOT_PUBLICLY_TRUSTED" 400 for any verification failure.
base::Result<Validity> check_certificate_material(std::string_view chain, std::string_view domain,
                                                  const base::crypto::TrustAnchors& anchors);

// Lower-case hex SHA-256 of the certificate, one zero byte and the key.
std::string material_fingerprint(const Material& material);

// The listening HTTPS sockets of `access` on `port`: IPv4 (127.0.0.1 or 0.0.0.0), then IPv6
// (::1 or ::) when it can be bound. "HTTPS_PORT_UNAVAILABLE" 409 when the IPv4 bind fails,
// "STORAGE_UNAVAILABLE" 500 when another step does; nothing stays open on failure.
base::Result<std::vector<boost::asio::ip::tcp::acceptor>> check_https_port_available(
    const boost::asio::any_io_executor& executor, std::uint16_t port, core::Access access);

}  // namespace korvel::server::tls
