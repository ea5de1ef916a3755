/*
 * Reads certificate and key files, checks a certificate chain against trust anchors and a domain,
 * and probes the HTTPS port. load_external_certificate turns the configured paths into a Material
 * through read_tls_file and tests the content only for valid UTF-8. Whether the chain parses and
 * suits the domain is decided by check_certificate_material, which splits the PEM text, verifies
 * the first certificate and gives back its validity. No state is kept between calls.
 */
#include "korvel/server/tls/material.hpp"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/http/server.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::tls {
namespace {

using base::crypto::X509Ptr;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
// Drops one reference on each certificate along with the stack, so each one pushed must carry a
// reference of its own.
struct StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

// Takes the error from the last failed system call, so it must run before another call can
// overwrite it.
base::Error storage_failure() {
  return storage::storage_error(platform::IoError::last());
}

// The DER certificates of every CERTIFICATE block, in order; none for a malformed block or
// when there is no certificate at all.
std::optional<std::vector<X509Ptr>> certificate_blocks(std::string_view text) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  std::vector<X509Ptr> certificates;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // PEM_read_bio fails both at the end of the text and on a bad block. The queued error tells
    // them apart, so no older error may be left in the queue.
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // The end of the text, or a block that does not parse.
      const unsigned long reason = ERR_peek_last_error();
      ERR_clear_error();
      // No further BEGIN line is the normal end. Any other reason also discards the certificates
      // read so far.
      if (ERR_GET_REASON(reason) != PEM_R_NO_START_LINE) return std::nullopt;
      break;
    }
    // Blocks of another type, such as a private key in the same text, are skipped and not refused.
    const bool certificate = std::string_view(name) == "CERTIFICATE";
    X509Ptr parsed;
    if (certificate) {
      const unsigned char* at = data;
      parsed.reset(d2i_X509(nullptr, &at, length));
      // d2i_X509 moves `at` past what it parsed, so bytes left over after the certificate make the
      // block malformed.
      if (parsed && at != data + length) parsed.reset();
    }
    // PEM_read_bio allocated these three buffers for the caller; they are freed before any way out
    // of this round.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!certificate) continue;
    if (!parsed) {
      ERR_clear_error();
      return std::nullopt;
    }
    certificates.push_back(std::move(parsed));
  }
  if (certificates.empty()) return std::nullopt;
  return certificates;
}

// A missing or unreadable time and a time before 1970 all become 0, so the caller cannot tell
// these cases apart.
std::uint64_t unix_seconds(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  const std::time_t seconds = timegm(&parts);
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Checks chain and name in a single X509_verify_cert call: the name is set as a parameter first,
// so a good chain for another host fails too.
bool verifies(X509_STORE* store, X509* leaf, STACK_OF(X509) * intermediates,
              std::string_view domain, bool ip) {
  std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store, leaf, intermediates) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // The name has to match a subject alternative name, not the common name, and a wildcard must
  // fill its whole label: *.example.com can match, w*.example.com cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                             X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string name(domain);
  const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  if (named != 1) return false;
  const bool ok = X509_verify_cert(context.get()) == 1;
  ERR_clear_error();
  return ok;
}

// Looser than is_valid_domain_name: single labels, upper case, underscores and one trailing dot
// pass. In a..b the second dot finds an empty label and refuses the name.
bool usable_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed || ++label > 63) return false;
  }
  return label > 0 || name.back() == '.';
}

}  // namespace

base::Result<std::string> read_tls_file(std::string_view path) {
  // open takes a C string, so a NUL inside the path would cut it short and open a different file.
  if (path.find('\0') != std::string_view::npos) return base::fail("TLS_FILE_UNAVAILABLE", 400);
  const std::string name(path);
  // Without O_NONBLOCK a FIFO would hold the open until a writer came.
  base::UniqueFd file(platform::retry_interrupted(
      [&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!file) return base::fail("TLS_FILE_UNAVAILABLE", 400);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(storage_failure());
  // Tested on the open descriptor, so the file checked is the file read even if the path is
  // replaced meanwhile. Directories, FIFOs and devices stop here.
  if (!S_ISREG(info.st_mode)) return base::fail("TLS_FILE_UNAVAILABLE", 400);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got =
        platform::retry_interrupted([&] { return ::read(file.get(), chunk, sizeof chunk); });
    if (got < 0) return std::unexpected(storage_failure());
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    // Tested after each chunk, so a file that grows during the read is stopped too. A file of
    // exactly the limit passes.
    if (bytes.size() > tls_file_limit) return base::fail("TLS_FILE_TOO_LARGE", 400);
  }
  return bytes;
}

base::Result<Material> load_external_certificate(const TlsConfig& config) {
  if (!config.certificate_file) return base::fail("TLS_CONFIGURATION_REQUIRED", 400);
  std::string certificate = KORVEL_TRY(read_tls_file(*config.certificate_file));
  if (config.chain_file) {
    // Without the line break, a certificate file with no final newline would run its END line into
    // the chain's BEGIN line.
    certificate += '\n';
    certificate += KORVEL_TRY(read_tls_file(*config.chain_file));
  }
  if (!config.key_file) return base::fail("TLS_CONFIGURATION_REQUIRED", 400);
  std::string key = KORVEL_TRY(read_tls_file(*config.key_file));
  if (!base::is_valid_utf8(certificate)) return base::fail("INVALID_CERTIFICATE", 400);
  if (!base::is_valid_utf8(key)) return base::fail("TLS_KEY_INVALID", 400);
  return Material{std::move(certificate), std::move(key)};
}

base::Result<Validity> check_certificate_material(std::string_view chain, std::string_view domain,
                                                  const base::crypto::TrustAnchors& anchors) {
  auto certificates = certificate_blocks(chain);
  if (!certificates) return base::fail("INVALID_CERTIFICATE", 400);
  auto store = base::crypto::make_verifier_store(anchors);
  if (!store) return base::fail("INVALID_CERTIFICATE", 400);

  // The parse serves as the test: no error means the domain is an IP address, which skips the DNS
  // name check and is matched as an address.
  boost::system::error_code not_ip;
  boost::asio::ip::make_address(std::string(domain), not_ip);
  const bool ip = !not_ip;
  if (!ip && !usable_dns_name(domain)) return base::fail("INVALID_DOMAIN", 400);

  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  if (!intermediates) return base::fail("INVALID_CERTIFICATE", 400);
  // Entry 0 is the leaf, so the text must begin with it. The others only help to build a path to
  // an anchor and are not trusted themselves.
  for (std::size_t i = 1; i < certificates->size(); ++i) {
    if (sk_X509_push(intermediates.get(), (*certificates)[i].get()) <= 0)
      return base::fail("INVALID_CERTIFICATE", 400);
    // The vector and the stack each free one reference. This one is taken after the push, so a
    // failed push leaves no extra reference behind.
    X509_up_ref((*certificates)[i].get());
  }
  X509* leaf = certificates->front().get();
  if (!verifies(store->get(), leaf, intermediates.get(), domain, ip))
    return base::fail("CERTIFICATE_NOT_PUBLICLY_TRUSTED", 400);
  return Validity{unix_seconds(X509_get0_notBefore(leaf)), unix_seconds(X509_get0_notAfter(leaf))};
}

std::string material_fingerprint(const Material& material) {
  std::string joined = material.certificate;
  // The separator keeps the boundary in the hash: without it, "ab" with "c" and "a" with "bc"
  // would give the same fingerprint.
  joined.push_back('\0');
  joined += material.key;
  return base::crypto::sha256_hex(joined);
}

// Returns the listeners still bound, IPv4 first, so the port stays taken for as long as the caller
// keeps them.
base::Result<std::vector<boost::asio::ip::tcp::acceptor>> check_https_port_available(
    const boost::asio::any_io_executor& executor, std::uint16_t port, core::Access access) {
  std::vector<boost::asio::ip::tcp::acceptor> bound;
  namespace ip = boost::asio::ip;
  const bool local = access == core::Access::local;
  const ip::address addresses[] = {
      local ? ip::address(ip::address_v4::loopback()) : ip::address(ip::address_v4::any()),
      local ? ip::address(ip::address_v6::loopback()) : ip::address(ip::address_v6::any())};
  for (std::size_t i = 0; i < 2; ++i) {
    auto acceptor = base::http::bind_listener(executor, addresses[i], port);
    if (acceptor) {
      bound.push_back(std::move(*acceptor));
      continue;
    }
    // Every socket opened so far closes with `bound`.
    if (acceptor.error().step != base::http::ListenerStep::bind)
      return base::fail("STORAGE_UNAVAILABLE", 500);
    if (i == 0) return base::fail("HTTPS_PORT_UNAVAILABLE", 409);
    // IPv6 may be missing: HTTPS serves on IPv4 alone.
  }
  return bound;
}

}  // namespace korvel::server::tls
